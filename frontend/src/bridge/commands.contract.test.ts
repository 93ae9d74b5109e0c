// The page's list of commands and events against the back end's own: the
// table the dispatcher writes out at every build (VELQUIN_COMMAND_TABLE), or,
// in a run without a build, the copy kept beside this file (which a build
// test keeps equal to the written one).
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { COMMANDS, EVENTS, type Param } from './commands';
import { COMMAND_CHANGES } from './changes';

interface WrittenParam {
  key: string;
  type: string;
  optional: boolean;
}
interface WrittenTable {
  commands: { name: string; params: WrittenParam[] }[];
  events: string[];
}

function writtenTable(): WrittenTable {
  const file = process.env.VELQUIN_COMMAND_TABLE || path.join(__dirname, 'command-table.json');
  return JSON.parse(fs.readFileSync(file, 'utf8')) as WrittenTable;
}

const asWritten = (param: Param): WrittenParam => ({
  key: param.key,
  type: param.type,
  optional: param.optional === true,
});

describe('the page knows the back end’s commands and events as they are', () => {
  const table = writtenTable();

  it('names every command of the table and no other', () => {
    const written = table.commands.map((row) => row.name).sort();
    const known = Object.keys(COMMANDS).sort();
    expect({
      unknownToThePage: written.filter((n) => !known.includes(n)),
      unknownToTheBackEnd: known.filter((n) => !written.includes(n)),
    }).toEqual({
      unknownToThePage: [],
      unknownToTheBackEnd: [],
    });
  });

  it('sends each command the keys it reads, of the kinds it reads', () => {
    const mismatched = table.commands.filter((row) => {
      const spec = COMMANDS[row.name as keyof typeof COMMANDS];
      return spec && JSON.stringify(spec.params.map(asWritten)) !== JSON.stringify(row.params);
    });
    expect(
      mismatched.map((row) => ({
        command: row.name,
        backEnd: row.params,
        page: COMMANDS[row.name as keyof typeof COMMANDS].params.map(asWritten),
      })),
    ).toEqual([]);
  });

  it('listens only to events the back end sends, and only changing commands refresh views', () => {
    expect([...EVENTS].sort()).toEqual([...table.events].sort());
    for (const name of Object.keys(COMMAND_CHANGES)) expect(Object.keys(COMMANDS)).toContain(name);
  });
});
