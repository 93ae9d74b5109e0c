import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ArtFixJob } from '../bridge/types';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { makeAlbum, makeArtist } from '../test/library';
import { renderApp } from '../test/render-app';
import { MissingArtPage } from './MissingArtPage';
import { zeroProgress } from './missing-art/artFix';

const settle = () => act(flushPromises);
const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const subtitle = () => document.querySelector('.page-subtitle')?.textContent;
const LISTS = ['list_albums_missing_art', 'list_artists_missing_image'];
const listLoads = (fake: FakeBridge) => fake.commandNames().filter((name) => LISTS.includes(name)).length;

async function open(configure: (fake: FakeBridge) => void = () => undefined) {
  const fake = installFakeBridge().answer('get_audio_server_port', 4242);
  configure(fake);
  const view = render(<MissingArtPage />);
  await settle();
  return { fake, view };
}

describe('MissingArtPage lists', () => {
  it('a long list draws the rows near the top and keeps the space of the rest', async () => {
    await open((f) =>
      f.answer(
        'list_albums_missing_art',
        Array.from({ length: 500 }, (_, i) => makeAlbum(i + 1, { name: `Album ${i + 1}`, art_source: 'none' })),
      ),
    );
    expect(subtitle()).toBe('500 items without artwork');
    const list = screen.getByRole('list', { name: 'Albums without artwork' });
    const rows = within(list).getAllByRole('listitem');
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(60);
    expect(rows[0].textContent).toContain('Album 1');
    expect(parseFloat(list.style.paddingTop) + parseFloat(list.style.paddingBottom)).toBe((500 - rows.length) * 68);
  });

  it.each([
    [0, 0, '0 items without artwork', 'Albums (0)', 'Artists (0)'],
    [1, 0, '1 item without artwork', 'Albums (1)', 'Artists (0)'],
    [1, 1, '2 items without artwork', 'Albums (1)', 'Artists (1)'],
  ])('%d albums and %d artists read %s', async (albumCount, artistCount, line, albumsTab, artistsTab) => {
    const { fake } = await open((f) =>
      f
        .answer(
          'list_albums_missing_art',
          Array.from({ length: albumCount }, (_, i) => makeAlbum(i + 1, { art_source: 'none' })),
        )
        .answer(
          'list_artists_missing_image',
          Array.from({ length: artistCount }, (_, i) => makeArtist(i + 1)),
        ),
    );
    expect(subtitle()).toBe(line);
    expect(screen.getByRole('tab', { name: albumsTab })).toBeTruthy();
    expect(screen.getByRole('tab', { name: artistsTab })).toBeTruthy();
    expect(fake.callsOf('get_audio_server_port')).toHaveLength(1);
  });

  it('says when nothing is missing, on both tabs', async () => {
    await open();
    expect(screen.getByText('All albums have artwork')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Artists (0)' }));
    expect(screen.getByText('All artists have images')).toBeTruthy();
  });

  it('shows album rows with artist and year, and moves between tabs with the arrow keys', async () => {
    await open((f) =>
      f
        .answer('list_albums_missing_art', [
          makeAlbum(1, { name: 'Dawn', album_artist: 'Alba', year: 1999, art_source: 'none' }),
          makeAlbum(2, { name: 'Dusk', album_artist: 'Corvid', year: 0, art_source: 'none' }),
        ])
        .answer('list_artists_missing_image', [makeArtist(3, { name: 'Corvid' })]),
    );
    const rows = within(screen.getByRole('list', { name: 'Albums without artwork' })).getAllByRole('listitem');
    expect(rows.map((row) => row.querySelector('.missing-art-line')?.textContent)).toEqual(['Alba · 1999', 'Corvid']);
    expect(screen.getAllByTestId('album-art-placeholder')).toHaveLength(2);
    const albumsTab = screen.getByRole('tab', { name: 'Albums (2)' });
    albumsTab.focus();
    fireEvent.keyDown(albumsTab, { key: 'ArrowRight' });
    const artistsTab = screen.getByRole('tab', { name: 'Artists (1)' });
    expect(artistsTab.getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(artistsTab);
    expect(screen.getByText('Corvid').closest('li')?.textContent).toContain('Artist');
  });
});

describe('MissingArtPage actions', () => {
  it.each([
    [0, 'Found art for 0 albums'],
    [1, 'Found art for 1 album'],
    [2, 'Found art for 2 albums'],
  ])('a rescan finding %d reads %s and reloads both lists', async (found, text) => {
    const { fake } = await open((f) => f.answer('rescan_all_missing_art', found));
    expect(listLoads(fake)).toBe(2);
    fireEvent.click(button('Rescan All Folders')!);
    await settle();
    expect(screen.getByRole('status').textContent).toBe(text);
    expect(listLoads(fake)).toBe(4);
  });

  it('shows Scanning... while the rescan runs and Scan failed after a failure', async () => {
    const { fake } = await open();
    const held = fake.hold('rescan_all_missing_art');
    fireEvent.click(button('Rescan All Folders')!);
    await settle();
    expect(button('Scanning...')!.disabled).toBe(true);
    await act(() => held.fail('poisoned lock: another task failed inside'));
    expect(screen.getByRole('status').textContent).toBe('Scan failed');
    expect(button('Rescan All Folders')!.disabled).toBe(false);
    expect(listLoads(fake)).toBe(2);
  });

  it('sends nothing for a cancelled picker, and sets the chosen image then reloads', async () => {
    const { fake } = await open((f) =>
      f
        .answer('list_albums_missing_art', [makeAlbum(5, { art_source: 'none' })])
        .answer('list_artists_missing_image', [makeArtist(6)]),
    );
    fireEvent.click(button('Choose Image')!);
    await settle();
    expect(fake.dialogs).toHaveLength(1);
    expect(fake.callsOf('set_album_art_manual')).toEqual([]);
    expect(listLoads(fake)).toBe(2);
    fake.dialogAnswer = '/music/cover.png';
    fake.answer('list_albums_missing_art', []);
    fireEvent.click(button('Choose Image')!);
    await settle();
    expect(fake.callsOf('set_album_art_manual')).toEqual([{ albumId: 5, imagePath: '/music/cover.png' }]);
    expect(screen.getByText('All albums have artwork')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Artists (1)' }));
    fireEvent.click(button('Choose Image')!);
    await settle();
    expect(fake.callsOf('set_artist_image_manual')).toEqual([{ artistId: 6, imagePath: '/music/cover.png' }]);
  });

  it('keeps the lists and says nothing when a row action fails', async () => {
    const { fake } = await open((f) =>
      f
        .answer('list_albums_missing_art', [makeAlbum(5, { art_source: 'none' })])
        .fail('rescan_album_art', 'Album 5 not found'),
    );
    fireEvent.click(button('Rescan')!);
    await settle();
    expect(fake.callsOf('rescan_album_art')).toEqual([{ albumId: 5 }]);
    expect(listLoads(fake)).toBe(2);
    expect(screen.queryByRole('status')).toBeNull();
    expect(button('Rescan')!.disabled).toBe(false);
  });

  it('drops list answers that come after the page was left', async () => {
    const fake = installFakeBridge();
    const held = fake.hold('list_albums_missing_art');
    const view = render(<MissingArtPage />);
    await settle();
    view.unmount();
    await act(() => held.release([makeAlbum(1)]));
  });
});

describe('MissingArtPage with the art fix', () => {
  const job: ArtFixJob = {
    id: 12,
    status: 'running',
    options_json: '{}',
    created_at: '',
    updated_at: '',
    progress_json: JSON.stringify(zeroProgress('starting')),
  };

  it('reloads after the job ends, shows the review, and the lists again after it', async () => {
    const { fake } = await open((f) =>
      f.answer('start_art_fix', job).answer('get_art_fix_review_queue', [
        {
          id: 1,
          job_id: 12,
          kind: 'artist',
          entity_id: 3,
          entity_name: 'Corvid',
          status: 'needs_review',
          reason: null,
          candidate_json: null,
        },
      ]),
    );
    fireEvent.click(button('Fix All Missing Art')!);
    fireEvent.click(button('Start')!);
    await settle();
    await act(() =>
      fake.emit('art-fix-progress', { ...zeroProgress('completed'), total_artists: 2, processed: 2, needs_review: 1 }),
    );
    await settle();
    expect(listLoads(fake)).toBe(4);
    expect(fake.callsOf('get_art_fix_review_queue')).toEqual([{ jobId: 12 }]);
    expect(screen.getByText('1 of 1')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.listenerCount('art-fix-progress')).toBe(0);
    fireEvent.click(button('Skip')!);
    await settle();
    expect(screen.getByText('Missing Artwork')).toBeTruthy();
    expect(listLoads(fake)).toBe(6);
    fireEvent.click(button('Fix All Missing Art')!);
    expect(button('Start')).not.toBeNull();
  });

  it('opened while an art fix runs, the dialog follows that job from its stored progress to its end', async () => {
    const stored = { ...zeroProgress('albums'), total_albums: 4, processed: 1, fixed: 1, current_item: 'Blue Hour' };
    const { fake } = await open((f) =>
      f
        .answer('__live_jobs', { sync: [], transfer: [], art_fix: [12] })
        .answer('get_art_fix_status', { ...job, progress_json: JSON.stringify(stored) }),
    );
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Processing albums...')).toBeTruthy();
    expect(within(dialog).getByText('25%')).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: 'Pause' })).toBeTruthy();
    expect(fake.callsOf('start_art_fix')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(fake.callsOf('cancel_art_fix')).toEqual([{ jobId: 12 }]);
    await act(() => fake.emit('art-fix-progress', { ...stored, processed: 2, phase: 'cancelled' }));
    await settle();
    expect(within(dialog).getByText('Cancelled')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Done' }));
    // Opened anew, the dialog offers a new start.
    fireEvent.click(button('Fix All Missing Art')!);
    expect(button('Start')).not.toBeNull();
  });

  it('keeps the chosen options while the page stays', async () => {
    await open();
    fireEvent.click(button('Fix All Missing Art')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Ask when uncertain' }));
    fireEvent.click(button('Cancel')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(button('Fix All Missing Art')!);
    expect(screen.getByRole('switch', { name: 'Ask when uncertain' }).getAttribute('aria-checked')).toBe('false');
  });

  it('is the page of "/missing-art"', async () => {
    installFakeBridge();
    renderApp('/missing-art');
    await settle();
    expect(screen.getByRole('heading', { name: 'Missing Artwork' })).toBeTruthy();
  });
});
