import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';
import { makeTrack } from '../test/tracks';

afterEach(() => vi.restoreAllMocks());

describe('library home: Recently Added', () => {
  it('asks for the port and the 20 newest tracks, and lists them with the album column', async () => {
    const fake = installFakeBridge();
    fake.answer('get_audio_server_port', 7000);
    fake.answer('get_recently_added', [makeTrack(1, { title: 'First' }), makeTrack(2, { title: 'Second' })]);
    renderApp('/');
    await act(flushPromises);
    expect(fake.callsOf('get_recently_added')).toEqual([{ limit: 20 }]);
    expect(fake.callsOf('get_audio_server_port')).toHaveLength(1);
    const table = screen.getByRole('table', { name: 'Recently Added' });
    expect(within(table).getByRole('columnheader', { name: 'Album' })).toBeTruthy();
    expect(within(table).getAllByRole('row')).toHaveLength(3);
  });

  it('shows no section when nothing was added or the list fails', async () => {
    const fake = installFakeBridge();
    fake.fail('get_recently_added', 'database is locked');
    renderApp('/');
    await act(flushPromises);
    expect(screen.queryByRole('heading', { name: 'Recently Added' })).toBeNull();
    expect(screen.queryByRole('table')).toBeNull();
  });

  it('plays a clicked row in the player bar of the frame', async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event('play'));
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
    const fake = installFakeBridge();
    fake.answer('get_audio_server_port', 7000);
    fake.answer('get_recently_added', [makeTrack(1, { title: 'First', artist: 'Someone' }), makeTrack(2)]);
    const view = renderApp('/');
    await act(flushPromises);
    const rows = within(screen.getByRole('table', { name: 'Recently Added' })).getAllByRole('row');
    fireEvent.click(rows[1]);
    await act(flushPromises);
    expect(play).toHaveBeenCalledTimes(1);
    const bar = screen.getByRole('contentinfo', { name: 'Now playing' });
    expect(within(bar).getByText('First')).toBeTruthy();
    expect(within(bar).getByText('Someone')).toBeTruthy();
    expect(within(bar).getByRole('button', { name: 'Pause' })).toBeTruthy();
    expect(within(rows[1]).getAllByRole('cell')[0].textContent).toBe('♫');
    view.unmount(); // while the element's methods are still stubbed
  });
});
