import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ArtFixJobItem } from '../../bridge/types';
import { flushPromises, installFakeBridge } from '../../test/fake-bridge';
import { ArtFixReviewPage } from './ArtFixReviewPage';

const settle = () => act(flushPromises);
const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;

const candidate = (mbid: string, over: Record<string, unknown> = {}) => ({
  mbid,
  name: `Name ${mbid}`,
  disambiguation: null,
  score: 72,
  image_url: null,
  ...over,
});

function item(id: number, candidates: unknown, over: Partial<ArtFixJobItem> = {}): ArtFixJobItem {
  return {
    id,
    job_id: 4,
    kind: 'artist',
    entity_id: 100 + id,
    entity_name: `Entity ${id}`,
    status: 'needs_review',
    reason: null,
    candidate_json:
      typeof candidates === 'string' || candidates === null
        ? (candidates as string | null)
        : JSON.stringify(candidates),
    ...over,
  };
}

async function open(items: ArtFixJobItem[] | 'fail', jobId = 4) {
  const fake = installFakeBridge();
  if (items === 'fail') fake.fail('get_art_fix_review_queue', 'database is locked');
  else fake.answer('get_art_fix_review_queue', items);
  const onClose = vi.fn();
  const onComplete = vi.fn();
  const view = render(<ArtFixReviewPage jobId={jobId} onClose={onClose} onComplete={onComplete} />);
  await settle();
  return { fake, onClose, onComplete, view };
}

describe('ArtFixReviewPage', () => {
  it.each([[[]], ['fail' as const]])('shows nothing to review for %j, with a way back', async (items) => {
    const { onClose } = await open(items);
    expect(screen.getByText('No items to review')).toBeTruthy();
    expect(screen.getByText('All items have been processed.')).toBeTruthy();
    fireEvent.click(button('← Back')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('loads the queue once per job id', async () => {
    const { fake, view } = await open([item(1, null)]);
    view.rerender(<ArtFixReviewPage jobId={4} onClose={() => undefined} onComplete={() => undefined} />);
    await settle();
    view.rerender(<ArtFixReviewPage jobId={5} onClose={() => undefined} onComplete={() => undefined} />);
    await settle();
    expect(fake.callsOf('get_art_fix_review_queue')).toEqual([{ jobId: 4 }, { jobId: 5 }]);
  });

  it.each([
    ['null', null],
    ['"x"', 'x'],
    ['"{}"', '{}'],
    ['a candidate without name', [{ mbid: 'm1', score: 50 }]],
  ])('candidate text %s gives no candidates and a Skip', async (_name, candidates) => {
    await open([item(1, candidates)]);
    expect(screen.getByText('No candidates found for this item.')).toBeTruthy();
    expect(button('Skip')).not.toBeNull();
  });

  it('shows the item and its candidates as text, with placeholders for pictures', async () => {
    const name = '<img src=x onerror=alert(1)>';
    await open([
      item(
        1,
        [
          candidate('m1', { name, disambiguation: 'UK band' }),
          candidate('m2', { image_url: 'https://example.org/a.jpg' }),
        ],
        {
          entity_name: '<b>Entity</b>',
        },
      ),
      item(2, null, { kind: 'album' }),
    ]);
    expect(screen.getByRole('status').textContent).toBe('1 of 2');
    expect(screen.getByText('Artist')).toBeTruthy();
    expect(screen.getByText('<b>Entity</b>')).toBeTruthy();
    expect(screen.getByText(name)).toBeTruthy();
    expect(screen.getByText('UK band')).toBeTruthy();
    expect(screen.getAllByText('Confidence: 72%')).toHaveLength(2);
    expect(document.querySelectorAll('img[src="x"]')).toHaveLength(0);
    expect(screen.getAllByTestId('candidate-placeholder')).toHaveLength(1);
    fireEvent.error(screen.getByRole('img', { name: 'Name m2' }));
    expect(screen.getAllByTestId('candidate-placeholder')).toHaveLength(2);
  });

  it('sends the three decisions, moves on, and completes after the last', async () => {
    const { fake, onComplete } = await open([
      item(1, [candidate('m1')]),
      item(2, [candidate('m2')]),
      item(3, [candidate('m3')]),
    ]);
    fireEvent.click(button('Use this')!);
    await settle();
    expect(screen.getByRole('status').textContent).toBe('2 of 3');
    fireEvent.click(screen.getByRole('button', { name: 'Remember' }));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('3 of 3');
    expect(onComplete).not.toHaveBeenCalled();
    fireEvent.click(button('Skip this item')!);
    await settle();
    expect(fake.callsOf('submit_art_fix_review')).toEqual([
      { jobId: 4, itemId: 1, choice: { accept: true, candidate_mbid: 'm1', remember: false } },
      { jobId: 4, itemId: 2, choice: { accept: true, candidate_mbid: 'm2', remember: true } },
      { jobId: 4, itemId: 3, choice: { accept: false, candidate_mbid: null, remember: false } },
    ]);
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('disables the decisions while busy, and keeps the item after a failure', async () => {
    const { fake, onComplete } = await open([item(1, [candidate('m1')])]);
    const held = fake.hold('submit_art_fix_review');
    fireEvent.click(button('Use this')!);
    await settle();
    expect(button('Use this')!.disabled).toBe(true);
    expect(button('Skip this item')!.disabled).toBe(true);
    fireEvent.click(button('Skip this item')!);
    await act(() => held.fail('Failed to load image: bad data'));
    expect(fake.callsOf('submit_art_fix_review')).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toBe('1 of 1');
    expect(button('Use this')!.disabled).toBe(false);
    expect(onComplete).not.toHaveBeenCalled();
  });
});
