import { gzipSync } from 'node:zlib';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Message = { cmd: string; args: Record<string, unknown> };

// A stand-in for the shell's script message handler: answers each message
// with the reply the test chooses, as text or as the shell's UTF-8 bytes.
type Answer = string | number[] | Uint8Array;
function installChannel(answer: (message: Message) => Answer | Promise<Answer>) {
  const sent: Message[] = [];
  window.webkit = {
    messageHandlers: {
      solvaret: {
        postMessage: async (message: Message) => {
          sent.push(message);
          return answer(message);
        },
      },
    },
  };
  return sent;
}

beforeEach(() => {
  vi.resetModules();
});

afterEach(() => {
  delete window.webkit;
  delete window.__solvaretEvent;
});

describe('command module', () => {
  it('resolves with ok and rejects with the bare err text', async () => {
    const sent = installChannel((m) =>
      m.cmd === 'get_library_stats' ? '{"ok":{"total_tracks":0}}' : '{"err":"command no_such not found"}',
    );
    const { invoke } = await import('./command');
    await expect(invoke('get_library_stats')).resolves.toEqual({ total_tracks: 0 });
    const failure = await invoke('no_such').catch((e: unknown) => e);
    expect(failure).toBe('command no_such not found');
    expect(typeof failure).toBe('string');
    expect(sent).toEqual([
      { cmd: 'get_library_stats', args: {} },
      { cmd: 'no_such', args: {} },
    ]);
  });

  it('answers null for a command without a result', async () => {
    installChannel(() => '{"ok":null}');
    const { invoke } = await import('./command');
    await expect(invoke('remove_music_folder', { id: 1 })).resolves.toBeNull();
  });

  it.each([
    ['a string', '{"ok":{"name":"Ærø – 東京"}}', { ok: { name: 'Ærø – 東京' } }],
    ['UTF-8 bytes', new TextEncoder().encode('{"ok":{"name":"Ærø – 東京"}}'), { ok: { name: 'Ærø – 東京' } }],
    ['byte values', [...new TextEncoder().encode('{"err":"gone"}')], { err: 'gone' }],
    ['bytes that are no UTF-8', [0x7b, 0x22, 0x6f, 0x6b, 0x22, 0x3a, 0x22, 0xc3, 0x28, 0x22, 0x7d], 'malformed'],
    ['bytes that are no JSON', new TextEncoder().encode('{"ok":'), 'malformed'],
  ])('reads an answer given as %s', async (_, answer, expected) => {
    installChannel(() => answer);
    const { invoke } = await import('./command');
    const got = await invoke('x').then(
      (ok) => ({ ok }),
      (err: unknown) => (err === 'Malformed reply from the desktop shell' ? 'malformed' : { err }),
    );
    expect(got).toEqual(expected);
  });

  it('rejects a reply that is no reply object', async () => {
    for (const text of ['not json', '[]', '{"other":1}', '{"err":5}']) {
      installChannel(() => text);
      const { invoke } = await import('./command');
      await expect(invoke('x')).rejects.toBe('Malformed reply from the desktop shell');
    }
  });

  it('reads a large reply from its one-time address, with the same answers and errors', async () => {
    const address = 'solvaret://localhost/__answers/0123abcd';
    const bodies: Record<string, { status: number; text: string }> = {
      ok: { status: 200, text: '{"ok":[{"id":1,"title":"A"}]}' },
      err: { status: 200, text: '{"err":"Failed to load device: gone"}' },
      gone: { status: 404, text: 'Not found' },
      broken: { status: 200, text: '{"ok":[' },
    };
    let body = bodies.ok;
    const fetched: string[] = [];
    const fetchSpy = vi.spyOn(globalThis, 'fetch').mockImplementation(async (input) => {
      fetched.push(String(input));
      return new Response(body.text, { status: body.status });
    });
    try {
      installChannel(() => JSON.stringify({ at: address }));
      const { invoke, ANSWER_LOST } = await import('./command');
      await expect(invoke('get_album_tracks')).resolves.toEqual([{ id: 1, title: 'A' }]);
      body = bodies.err;
      await expect(invoke('get_device_content')).rejects.toBe('Failed to load device: gone');
      body = bodies.gone;
      await expect(invoke('get_device_content')).rejects.toBe(ANSWER_LOST);
      body = bodies.broken;
      await expect(invoke('get_device_content')).rejects.toBe('Malformed reply from the desktop shell');
      expect(fetched).toEqual([address, address, address, address]);

      // No address outside the page's own answer store is ever followed.
      for (const elsewhere of ['http://127.0.0.1:9/x', 'solvaret://localhost/index.html', 'https://a.example/']) {
        installChannel(() => JSON.stringify({ at: elsewhere }));
        await expect(invoke('x')).rejects.toBe('Malformed reply from the desktop shell');
      }
      expect(fetched).toHaveLength(4);
    } finally {
      fetchSpy.mockRestore();
    }
  });
});

describe('a large reply with a long list', () => {
  const address = 'solvaret://localhost/__answers/00ff';
  const encoder = new TextEncoder();
  const runs = [
    [
      { id: 1, title: 'été ♫', path: '/a "q"/b\\c' },
      { id: 2, title: ']},[' },
    ],
    [{ id: 3, title: '\n\t\u0001' }, 7, 'x', [], null],
    [{ id: 4, title: '🎵 \ufffd' }],
  ];
  const inner = runs.map((run) => JSON.stringify(run).slice(1, -1));
  const head = '{"ok":{"device_name":"Pläyer [1]","tracks":[';
  const text = `${head}${inner.join(',')}],"last_sync":null}}`;
  const spans: number[][] = [];
  let at = encoder.encode(head).length;
  for (const run of inner) {
    const length = encoder.encode(run).length;
    spans.push([at, at + length]);
    at += length + 1;
  }
  const whole = JSON.parse(text).ok;

  // The body in chunks of `size` bytes, as the window's scheme hands it over.
  const inChunks = (body: string | Uint8Array, size: number) => {
    const bytes = typeof body === 'string' ? encoder.encode(body) : body;
    return new ReadableStream<Uint8Array>({
      start(controller) {
        for (let at = 0; at < bytes.length; at += size) controller.enqueue(bytes.slice(at, at + size));
        controller.close();
      },
    });
  };

  async function answerWith(body: string | Uint8Array<ArrayBuffer>, layout: Record<string, unknown>, chunk = 0) {
    const fetchSpy = vi
      .spyOn(globalThis, 'fetch')
      .mockImplementation(async () => new Response(chunk ? inChunks(body, chunk) : body));
    installChannel(() => JSON.stringify({ at: address, ...layout }));
    const { invoke } = await import('./command');
    try {
      return await invoke('get_device_content');
    } finally {
      fetchSpy.mockRestore();
    }
  }

  it('gives the value of the whole text, however the shell cut it', async () => {
    const layouts = [
      { list: ['ok', 'tracks'], pieces: spans },
      { list: ['ok', 'tracks'], pieces: spans.map(([b, e]) => [b + 1, e + 1]) },
      { list: ['ok', 'tracks'], pieces: [spans[0], spans[2]] },
      { list: ['ok', 'device_name'], pieces: spans },
      { list: ['ok', 'missing'], pieces: spans },
      { list: ['ok'], pieces: spans },
      { list: 'ok', pieces: spans },
      { list: ['ok', 'tracks'], pieces: [[spans[0][0], 'x'], spans[1]] },
      { list: ['ok', 'tracks'], pieces: [spans[0]] },
      {},
    ];
    for (const layout of layouts) {
      for (const chunk of [0, 1, 7, 64]) await expect(answerWith(text, layout, chunk)).resolves.toEqual(whole);
    }
  });

  it('parses the runs, not the whole text, when the cut fits', async () => {
    const parseSpy = vi.spyOn(JSON, 'parse');
    try {
      await expect(answerWith(text, { list: ['ok', 'tracks'], pieces: spans }, 7)).resolves.toEqual(whole);
      const parsed = parseSpy.mock.calls.map(([source]) => source);
      expect(parsed).not.toContain(text);
      for (const run of inner) expect(parsed).toContain(`[${run}]`);
    } finally {
      parseSpy.mockRestore();
    }
  });

  it('gives the window turns while it parses, and still the same value', async () => {
    let clock = 0;
    const now = vi.spyOn(performance, 'now').mockImplementation(() => (clock += 20));
    try {
      await expect(answerWith(text, { list: ['ok', 'tracks'], pieces: spans }, 5)).resolves.toEqual(whole);
    } finally {
      now.mockRestore();
    }
  });

  it('unpacks a gzip body as it arrives, into the same value, with the runs parsed on their own', async () => {
    const packed = new Uint8Array(gzipSync(text));
    const gzip = { encoding: 'gzip' };
    const parseSpy = vi.spyOn(JSON, 'parse');
    try {
      for (const chunk of [0, 1, 7, 64]) {
        await expect(answerWith(packed, { ...gzip, list: ['ok', 'tracks'], pieces: spans }, chunk)).resolves.toEqual(
          whole,
        );
        await expect(answerWith(packed, gzip, chunk)).resolves.toEqual(whole);
      }
      const parsed = parseSpy.mock.calls.map(([source]) => source);
      for (const run of inner) expect(parsed).toContain(`[${run}]`);
    } finally {
      parseSpy.mockRestore();
    }
  });

  it('keeps the answers and errors of a gzip body as they are', async () => {
    const { ANSWER_LOST } = await import('./command');
    const gzip = { encoding: 'gzip' };
    const packed = (reply: string) => new Uint8Array(gzipSync(reply));
    const error = '{"err":"Failed to load device: \\u00e9 gone"}';
    await expect(answerWith(packed(error), gzip, 3)).rejects.toBe('Failed to load device: é gone');
    await expect(answerWith(packed('{"ok":['), gzip)).rejects.toBe('Malformed reply from the desktop shell');
    // A body cut short, or one that is no gzip at all, could not be read.
    const whole = packed(text);
    await expect(answerWith(whole.subarray(0, whole.length - 9), gzip, 64)).rejects.toBe(ANSWER_LOST);
    await expect(answerWith(text, gzip)).rejects.toBe(ANSWER_LOST);
    // An encoding the page does not know is never fetched.
    const fetchSpy = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response(whole));
    installChannel(() => JSON.stringify({ at: address, encoding: 'br' }));
    const { invoke } = await import('./command');
    try {
      await expect(invoke('get_device_content')).rejects.toBe('Malformed reply from the desktop shell');
      expect(fetchSpy).not.toHaveBeenCalled();
    } finally {
      fetchSpy.mockRestore();
    }
  });

  it('answers a broken text as malformed, with or without a cut', async () => {
    const broken = text.replace('"id":3', '"id":');
    for (const layout of [{ list: ['ok', 'tracks'], pieces: spans }, {}]) {
      await expect(answerWith(broken, layout)).rejects.toBe('Malformed reply from the desktop shell');
    }
  });
});

describe('event module', () => {
  it('confirms with __listen, delivers payloads and unlistens when the last handler leaves', async () => {
    const sent = installChannel(() => '{"ok":null}');
    const { listen } = await import('./event');
    const a = vi.fn();
    const b = vi.fn();
    const offA = await listen('sync-progress', a);
    const offB = await listen('sync-progress', b);
    window.__solvaretEvent?.('sync-progress', { n: 1 });
    expect(a).toHaveBeenCalledWith({ n: 1 });
    expect(b).toHaveBeenCalledWith({ n: 1 });
    offA();
    window.__solvaretEvent?.('sync-progress', { n: 2 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    expect(sent.map((m) => m.cmd)).toEqual(['__listen']);
    offB();
    await Promise.resolve();
    expect(sent.map((m) => m.cmd)).toEqual(['__listen', '__unlisten']);
    expect(sent[1].args).toEqual({ event: 'sync-progress' });
  });

  it('resolves only after the shell confirmed, and a throwing handler stops no other', async () => {
    let confirm: (text: string) => void = () => undefined;
    installChannel(() => new Promise<string>((resolve) => (confirm = resolve)));
    const { listen } = await import('./event');
    const seen: unknown[] = [];
    let resolved = false;
    const pending = listen('transfer-progress', () => {
      throw new Error('boom');
    });
    const second = listen('transfer-progress', (p) => seen.push(p)).then((off) => {
      resolved = true;
      return off;
    });
    await Promise.resolve();
    expect(resolved).toBe(false);
    confirm('{"ok":null}');
    await pending;
    await second;
    expect(resolved).toBe(true);
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    window.__solvaretEvent?.('transfer-progress', 7);
    spy.mockRestore();
    expect(seen).toEqual([7]);
  });

  it('rejects with the shell text when __listen fails', async () => {
    installChannel(() => '{"err":"Not listening"}');
    const { listen } = await import('./event');
    const handler = vi.fn();
    await expect(listen('art-fix-progress', handler)).rejects.toBe('Not listening');
    window.__solvaretEvent?.('art-fix-progress', 1);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('dialog module', () => {
  it('sends the options under __dialog and answers the path or null', async () => {
    const sent = installChannel(() => '{"ok":"/music"}');
    const { open } = await import('./dialog');
    const options = Object.freeze({ directory: true, multiple: false });
    await expect(open(options)).resolves.toBe('/music');
    expect(sent).toEqual([{ cmd: '__dialog', args: { options: { directory: true, multiple: false } } }]);
  });
});
