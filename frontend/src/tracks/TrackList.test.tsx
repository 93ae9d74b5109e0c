import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PlayerProvider, usePlayer, type PlayerContextValue } from '../player/PlayerContext';
import { fakeDataTransfer } from '../test/data-transfer';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { StubAudio } from '../test/stub-audio';
import { makeTrack, makeTracks } from '../test/tracks';
import type { Track } from '../bridge/types';
import { TRACK_DRAG_TYPE } from './drag';
import { TRACK_ROW_HEIGHT, TrackList, type TrackListProps } from './TrackList';

function renderList(props: TrackListProps) {
  const fake = installFakeBridge().answer('get_audio_server_port', 5151);
  const audio = new StubAudio();
  let player: PlayerContextValue | null = null;
  function Probe() {
    player = usePlayer();
    return null;
  }
  const view = render(
    <PlayerProvider createAudio={() => audio}>
      <Probe />
      <TrackList {...props} />
    </PlayerProvider>,
  );
  return { fake, audio, player: () => player!, ...view };
}

const rows = () => screen.getAllByRole('row').slice(1);
const numberCell = (row: HTMLElement) => within(row).getAllByRole('cell')[0].textContent;

afterEach(() => vi.restoreAllMocks());

describe('TrackList', () => {
  it('draws a table with its headers, the album column when asked, and durations', () => {
    renderList({ tracks: [makeTrack(1, { duration_ms: 61_000 })] });
    expect(screen.getByRole('table').getAttribute('aria-rowcount')).toBe('2');
    expect(screen.getAllByRole('columnheader').map((h) => h.textContent)).toEqual([
      '#',
      'Title',
      'Artist',
      'Album',
      'Duration',
      '',
    ]);
    expect(within(rows()[0]).getByText('1:01')).toBeTruthy();
    expect(rows()[0].getAttribute('aria-rowindex')).toBe('2');
  });

  it('leaves the album column out when showAlbum is false', () => {
    renderList({ tracks: makeTracks(2), showAlbum: false });
    expect(screen.queryByRole('columnheader', { name: 'Album' })).toBeNull();
    expect(within(rows()[0]).getAllByRole('cell')).toHaveLength(5);
  });

  it('numbers rows by track_no, else by position from 1, and shows ♫ only while the current track plays', async () => {
    const tracks = [makeTrack(10, { track_no: 7 }), makeTrack(11, { track_no: null }), makeTrack(12)];
    const { audio } = renderList({ tracks });
    expect(rows().map(numberCell)).toEqual(['7', '2', '12']);
    fireEvent.click(rows()[1]);
    await act(flushPromises);
    expect(rows().map(numberCell)).toEqual(['7', '♫', '12']);
    expect(rows()[1].className).toContain('current');
    await act(async () => audio.pause());
    expect(rows().map(numberCell)).toEqual(['7', '2', '12']);
    expect(rows()[1].className).toContain('current');
  });

  it('plays a clicked row with the shown list as the queue', async () => {
    const tracks = makeTracks(5);
    const { player } = renderList({ tracks });
    fireEvent.click(rows()[3]);
    await act(flushPromises);
    expect(player().queue).toBe(tracks);
    expect(player().queueIndex).toBe(3);
  });

  it('plays a focused row on Enter, but Enter on its menu button opens the menu only', async () => {
    const user = userEvent.setup();
    const tracks = makeTracks(3);
    const { player } = renderList({ tracks });
    rows()[1].focus();
    await user.keyboard('{Enter}');
    expect(player().currentTrack?.id).toBe(2);

    within(rows()[2]).getByRole('button', { name: 'Track options' }).focus();
    await user.keyboard('{Enter}');
    expect(screen.getByRole('menu', { name: 'Track actions' })).toBeTruthy();
    expect(player().currentTrack?.id).toBe(2);
  });

  it('opens one menu at most, from the secondary click or the button, without playing', async () => {
    const { player } = renderList({ tracks: makeTracks(3) });
    fireEvent.contextMenu(rows()[0], { clientX: 40, clientY: 50 });
    const menu = screen.getByRole('menu', { name: 'Track actions' });
    expect(menu.style.left).toBe('40px');
    expect(menu.style.top).toBe('50px');
    fireEvent.click(within(rows()[1]).getByRole('button', { name: 'Track options' }), {
      clientX: 60,
      clientY: 70,
      detail: 1,
    });
    expect(screen.getAllByRole('menu')).toHaveLength(1);
    expect(screen.getByRole('menu').style.left).toBe('60px');
    await act(flushPromises);
    expect(player().currentTrack).toBeNull();
  });

  it('gives the focus back to the menu button when a keyboard-opened menu closes', async () => {
    const user = userEvent.setup();
    renderList({ tracks: makeTracks(2) });
    const button = within(rows()[0]).getByRole('button', { name: 'Track options' });
    button.focus();
    await user.keyboard('{Enter}');
    await user.keyboard('{ArrowDown}');
    expect(document.activeElement?.getAttribute('role')).toBe('menuitem');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('loads the menu lists afresh when reopened at the same place', async () => {
    const { fake } = renderList({ tracks: makeTracks(2) });
    for (let i = 0; i < 2; i += 1) {
      fireEvent.contextMenu(rows()[0], { clientX: 5, clientY: 5 });
      await act(flushPromises);
    }
    expect(fake.callsOf('get_playlists')).toHaveLength(2);
    expect(screen.getAllByRole('menu')).toHaveLength(1);
  });

  it('is one tab stop: the first row, then the row last focused', async () => {
    const user = userEvent.setup();
    renderList({ tracks: makeTracks(4) });
    const tabbable = () =>
      rows()
        .filter((row) => row.tabIndex === 0)
        .map((row) => row.getAttribute('aria-rowindex'));
    expect(tabbable()).toEqual(['2']);
    await user.tab();
    expect(document.activeElement).toBe(rows()[0]);
    await user.keyboard('{ArrowDown}{ArrowDown}');
    expect(tabbable()).toEqual(['4']);
    await user.tab();
    expect(document.activeElement).toBe(within(rows()[2]).getByRole('button', { name: 'Track options' }));
  });

  it('puts exactly [42] on a drag, for copying', () => {
    renderList({ tracks: [makeTrack(42), makeTrack(43)] });
    const dataTransfer = fakeDataTransfer();
    fireEvent.dragStart(rows()[0], { dataTransfer });
    expect(dataTransfer.getData(TRACK_DRAG_TYPE)).toBe('[42]');
    expect(dataTransfer.types).toEqual([TRACK_DRAG_TYPE]);
    expect(dataTransfer.effectAllowed).toBe('copy');
  });

  it('shows hostile tag text as text', () => {
    const title = '<img src=x onerror=alert(1)>';
    renderList({ tracks: [makeTrack(1, { title })] });
    expect(within(rows()[0]).getByText(title)).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
  });
});

describe('TrackList with tens of thousands of tracks', () => {
  const VIEW_HEIGHT = 600;

  /** A scrolling container of fixed height; the rows' box moves up as it scrolls. */
  function renderInScroller(tracks: Track[]) {
    installFakeBridge();
    const audio = new StubAudio();
    let player: PlayerContextValue | null = null;
    function Probe() {
      player = usePlayer();
      return null;
    }
    let scrollTop = 0;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains('track-list-body') ? 36 - scrollTop : 0;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) };
    });
    const view = render(
      <PlayerProvider createAudio={() => audio}>
        <Probe />
        <div data-testid="scroller" style={{ overflowY: 'auto' }}>
          <TrackList tracks={tracks} />
        </div>
      </PlayerProvider>,
    );
    const scroller = screen.getByTestId('scroller');
    Object.defineProperty(scroller, 'clientHeight', { configurable: true, value: VIEW_HEIGHT });
    Object.defineProperty(scroller, 'scrollTop', {
      configurable: true,
      get: () => scrollTop,
      set: (value: number) => {
        scrollTop = value;
      },
    });
    const scrollTo = (top: number) =>
      act(() => {
        scroller.scrollTop = top;
        fireEvent.scroll(scroller);
      });
    return { player: () => player!, scroller, scrollTo, ...view };
  }

  const tracks = makeTracks(50_000);

  it('draws only the rows near the visible part and keeps the table roles', () => {
    const { scrollTo } = renderInScroller(tracks);
    expect(screen.getByRole('table').getAttribute('aria-rowcount')).toBe('50001');
    scrollTo(0);
    expect(rows().length).toBeLessThan(300);
    expect(rows()[0].getAttribute('aria-rowindex')).toBe('2');

    scrollTo(tracks.length * TRACK_ROW_HEIGHT - VIEW_HEIGHT + 36);
    const drawn = rows();
    expect(drawn.length).toBeLessThan(300);
    const last = drawn[drawn.length - 1];
    expect(last.getAttribute('aria-rowindex')).toBe('50001');
    expect(within(last).getByText('Track 50000')).toBeTruthy();
  });

  it('keeps the focused row drawn while scrolling away, and plays it on Enter', async () => {
    const user = userEvent.setup();
    const { scrollTo, player } = renderInScroller(tracks);
    scrollTo(0);
    rows()[2].focus();
    scrollTo(20_000 * TRACK_ROW_HEIGHT);
    const focused = document.activeElement as HTMLElement;
    expect(focused.getAttribute('aria-rowindex')).toBe('4');
    expect(rows().length).toBeLessThan(300);
    await user.keyboard('{Enter}');
    expect(player().currentTrack?.id).toBe(3);
    expect(player().queue).toBe(tracks);
  });

  it('moves the focus with the arrow keys and End, scrolling as it goes', async () => {
    const user = userEvent.setup();
    const { scrollTo, scroller } = renderInScroller(tracks);
    scrollTo(0);
    rows()[0].focus();
    await user.keyboard('{ArrowDown}');
    expect(document.activeElement?.getAttribute('aria-rowindex')).toBe('3');
    await user.keyboard('{End}');
    expect(document.activeElement?.getAttribute('aria-rowindex')).toBe('50001');
    expect(scroller.scrollTop).toBeGreaterThan(49_000 * TRACK_ROW_HEIGHT);
  });
});
