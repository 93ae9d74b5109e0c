import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { AlbumArt } from './AlbumArt';
import { ArtistImage } from './ArtistImage';

const PORT = 4242;

describe('AlbumArt', () => {
  it.each([
    ['art "none"', '5_300.jpg', 'none'],
    ['no album', null, 'folder'],
  ])('shows the placeholder and requests nothing for %s', async (_, artName, artSource) => {
    const fake = installFakeBridge().answer('get_audio_server_port', PORT);
    render(<AlbumArt artName={artName} artSource={artSource} />);
    await act(flushPromises);
    expect(screen.getByTestId('album-art-placeholder')).toBeTruthy();
    expect(screen.queryByRole('img')).toBeNull();
    expect(fake.calls).toEqual([]);
  });

  it('shows the picture once the port becomes known', async () => {
    const fake = installFakeBridge();
    const held = fake.hold('get_audio_server_port');
    render(<AlbumArt artName="5_300.jpg" artSource="folder" />);
    expect(screen.getByTestId('album-art-placeholder')).toBeTruthy();
    await act(() => held.release(PORT));
    const img = screen.getByRole('img', { name: 'Album art' });
    expect(img.getAttribute('src')).toBe(`http://127.0.0.1:${PORT}/art/5_300.jpg`);
    expect(img.getAttribute('loading')).toBe('lazy');
    expect(fake.callsOf('get_audio_server_port')).toHaveLength(1);
  });

  it('shares one port request among many pictures', async () => {
    const fake = installFakeBridge();
    const held = fake.hold('get_audio_server_port');
    render(
      <>
        {[1, 2, 3, 4].map((id) => (
          <AlbumArt key={id} artName={`${id}_300.jpg`} artSource="embedded" />
        ))}
      </>,
    );
    await act(flushPromises);
    expect(held.waiting).toBe(1);
    await act(() => held.release(PORT));
    expect(screen.getAllByRole('img', { name: 'Album art' })).toHaveLength(4);
  });

  it('keeps the placeholder after a failed load, until a new version makes a new element', async () => {
    const fake = installFakeBridge().answer('get_audio_server_port', PORT);
    await fake.bridge.loadAudioServerPort();
    const view = render(<AlbumArt artName="5_300.jpg" artSource="manual" version="aaa" />);
    fireEvent.error(screen.getByRole('img'));
    expect(screen.getByTestId('album-art-placeholder')).toBeTruthy();
    view.rerender(<AlbumArt artName="5_300.jpg" artSource="manual" version="aaa" />);
    expect(screen.queryByRole('img')).toBeNull();
    view.rerender(<AlbumArt artName="5_300.jpg" artSource="manual" version="bbb" />);
    expect(screen.getByRole('img', { name: 'Album art' })).toBeTruthy();
  });

  it('makes a new picture element when the version changes', async () => {
    const fake = installFakeBridge().answer('get_audio_server_port', PORT);
    await fake.bridge.loadAudioServerPort();
    const view = render(<AlbumArt artName="5_300.jpg" artSource="folder" version="aaa" />);
    const before = screen.getByRole('img');
    view.rerender(<AlbumArt artName="5_300.jpg" artSource="folder" version="aaa" />);
    expect(screen.getByRole('img')).toBe(before);
    view.rerender(<AlbumArt artName="5_300.jpg" artSource="folder" version="bbb" />);
    expect(screen.getByRole('img')).not.toBe(before);
    expect(screen.getByRole('img').getAttribute('src')).toBe(`http://127.0.0.1:${PORT}/art/5_300.jpg`);
  });

  it('stays a placeholder outside the shell', async () => {
    const fake = installFakeBridge();
    fake.isDesktopShell = false;
    render(<AlbumArt artName="5_300.jpg" artSource="folder" />);
    await act(flushPromises);
    expect(screen.getByTestId('album-art-placeholder')).toBeTruthy();
  });
});

describe('ArtistImage', () => {
  it.each([[null], [''], ['none']])('shows the placeholder and requests nothing for %j', async (source) => {
    const fake = installFakeBridge().answer('get_audio_server_port', PORT);
    render(<ArtistImage imageName="artist_9.jpg" imageSource={source} />);
    await act(flushPromises);
    expect(screen.getByTestId('artist-image-placeholder')).toBeTruthy();
    expect(fake.calls).toEqual([]);
  });

  it('shows the cached image, and the placeholder for good after a failed load', async () => {
    const fake = installFakeBridge().answer('get_audio_server_port', PORT);
    const view = render(<ArtistImage imageName="artist_9.jpg" imageSource="online" version={0} />);
    await act(flushPromises);
    const img = screen.getByRole('img', { name: 'Artist' });
    expect(img.getAttribute('src')).toBe(`http://127.0.0.1:${PORT}/art/artist_9.jpg`);
    fireEvent.error(img);
    view.rerender(<ArtistImage imageName="artist_9.jpg" imageSource="online" version={0} />);
    expect(screen.getByTestId('artist-image-placeholder')).toBeTruthy();
    view.rerender(<ArtistImage imageName="artist_9.jpg" imageSource="manual" version={1} />);
    expect(screen.getByRole('img', { name: 'Artist' })).toBeTruthy();
    expect(fake.callsOf('get_audio_server_port')).toHaveLength(1);
  });
});
