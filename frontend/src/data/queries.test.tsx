import { act, render, screen } from '@testing-library/react';
import { onlineManager } from '@tanstack/react-query';
import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { DataProvider, listShown, usePlaylists } from './queries';

function PlaylistNames() {
  const names = listShown(usePlaylists()).map((playlist) => playlist.name);
  return <p>{names.length > 0 ? names.join(', ') : 'none'}</p>;
}

afterEach(() => onlineManager.setOnline(true));

describe('data layer', () => {
  it('loads while the machine has no network: the back end is local', async () => {
    installFakeBridge().answer('get_playlists', [{ id: 1, name: 'Road', created_at: '' }]);
    onlineManager.setOnline(false);
    render(
      <DataProvider>
        <PlaylistNames />
      </DataProvider>,
    );
    await act(flushPromises);
    expect(screen.getByText('Road')).toBeTruthy();
  });

  it('a view opened again shows the last answer at once; a failed reload then shows none', async () => {
    const fake = installFakeBridge().answer('get_playlists', [{ id: 1, name: 'Road', created_at: '' }]);
    const view = render(
      <DataProvider>
        <PlaylistNames key="first" />
      </DataProvider>,
    );
    await act(flushPromises);
    fake.fail('get_playlists', 'database is locked');
    view.rerender(
      <DataProvider>
        <PlaylistNames key="again" />
      </DataProvider>,
    );
    expect(screen.getByText('Road')).toBeTruthy();
    await act(flushPromises);
    expect(screen.getByText('none')).toBeTruthy();
    expect(fake.callsOf('get_playlists')).toHaveLength(2);
  });
});
