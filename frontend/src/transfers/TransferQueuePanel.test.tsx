import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { TransferJob, TransferJobDetail, TransferProgress } from '../bridge/types';
import { bridge } from '../bridge/bridge';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { TransferQueuePanel } from './TransferQueuePanel';

function Harness({ open = true }: { open?: boolean }) {
  const [isOpen, setOpen] = useState(open);
  return <TransferQueuePanel isOpen={isOpen} onToggle={() => setOpen((o) => !o)} />;
}

const job = (id: number, status: string): TransferJob => ({ id, device_id: 1, status, created_at: '', updated_at: '' });

const detail = (id: number, status: string, itemStatuses: string[]): TransferJobDetail => ({
  job: job(id, status),
  items: itemStatuses.map((itemStatus, i) => ({
    id: id * 100 + i,
    job_id: id,
    track_id: i + 1,
    src_path: `/Music/A/0${i + 1} - Song.flac`,
    dst_path: '',
    status: itemStatus,
    bytes_total: 10,
    bytes_done: 0,
    error: itemStatus === 'failed' ? 'Source file missing' : null,
  })),
});

const event = (over: Partial<TransferProgress>): TransferProgress => ({
  job_id: 1,
  item_id: 1,
  track_id: 1,
  track_title: 'Song',
  phase: 'copying',
  bytes_done: 0,
  bytes_total: 10,
  status: 'in_progress',
  error: null,
  items_done: 0,
  items_total: 1,
  ...over,
});

const toggle = () => screen.getByRole('button', { expanded: true });

describe('transfer queue panel', () => {
  it('shows nothing while empty, follows events for its life and unsubscribes when removed', async () => {
    const fake = installFakeBridge();
    const view = render(<Harness />);
    await act(flushPromises);
    expect(view.container.firstChild).toBeNull();
    expect(fake.listenerCount('transfer-progress')).toBe(1);
    await act(() => fake.emit('transfer-progress', event({ job_id: 3, track_title: 'Blue Song' })));
    expect(toggle().textContent).toContain('Sending 0/1');
    expect(screen.getByText('Blue Song')).toBeTruthy();
    expect(screen.getByText('Copying...')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Clear all' })).toBeNull();
    await act(() =>
      fake.emit('transfer-progress', event({ job_id: 3, status: 'completed', phase: 'done', items_done: 1 })),
    );
    await act(() =>
      fake.emit(
        'transfer-progress',
        event({ job_id: 3, item_id: 0, status: 'completed', phase: 'all_done', items_done: 1 }),
      ),
    );
    expect(toggle().textContent).toContain('Transfer complete');
    expect(screen.getByText('1 sent')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Clear$/ }));
    expect(view.container.firstChild).toBeNull();
    view.unmount();
    expect(fake.listenerCount('transfer-progress')).toBe(0);
  });

  it('shows the events a transfer sends before create_transfer_job has answered', async () => {
    const fake = installFakeBridge();
    render(<Harness />);
    await act(flushPromises);
    const held = fake.hold('create_transfer_job');
    const sent = bridge.createTransferJob(1, [1, 2]);
    await act(() => fake.emit('transfer-progress', event({ job_id: 8, track_title: 'First', items_total: 2 })));
    await act(() =>
      fake.emit(
        'transfer-progress',
        event({ job_id: 8, track_title: 'First', status: 'completed', phase: 'done', items_done: 1, items_total: 2 }),
      ),
    );
    expect(screen.getByText('First')).toBeTruthy();
    expect(toggle().textContent).toContain('Sending 1/2');
    await act(() => held.release(job(8, 'pending')));
    await expect(sent).resolves.toMatchObject({ id: 8 });
    expect(toggle().textContent).toContain('Sending 1/2');
  });

  it('loads the active jobs once, one detail after another, skipping a failed detail', async () => {
    const fake = installFakeBridge();
    fake.answer('list_transfer_jobs', [job(4, 'running'), job(3, 'completed'), job(2, 'pending'), job(1, 'running')]);
    fake.answer('__live_jobs', { sync: [], transfer: [1, 2, 4], art_fix: [] });
    fake.answer('get_transfer_job_detail', ({ jobId }) => {
      if (jobId === 2) throw 'Job not found';
      return detail(
        jobId as number,
        jobId === 4 ? 'running' : 'running',
        jobId === 4 ? ['completed', 'pending'] : ['pending'],
      );
    });
    const view = render(<Harness />);
    await act(flushPromises);
    await act(flushPromises);
    expect(fake.callsOf('get_transfer_job_detail')).toEqual([{ jobId: 4 }, { jobId: 2 }, { jobId: 1 }]);
    expect(fake.callsOf('list_transfer_jobs')).toEqual([{ status: null }]);
    expect(toggle().textContent).toContain('Sending 1/3');
    expect(screen.getAllByText('01 - Song')).toHaveLength(2);
    expect(screen.getByText('02 - Song')).toBeTruthy();
    const entries = within(view.container).getAllByRole('listitem', { name: /Transfer \d/ });
    expect(entries.map((entry) => entry.getAttribute('aria-label'))).toEqual(['Transfer 4', 'Transfer 1']);
  });

  it('a job whose row reads running but that no worker runs (its process died) shows as ended', async () => {
    const fake = installFakeBridge();
    fake.answer('list_transfer_jobs', [job(7, 'running'), job(6, 'pending')]);
    fake.answer('__live_jobs', { sync: [], transfer: [6], art_fix: [] });
    fake.answer('get_transfer_job_detail', ({ jobId }) => detail(jobId as number, 'running', ['completed', 'pending']));
    const view = render(<Harness />);
    await act(flushPromises);
    await act(flushPromises);
    await act(flushPromises);
    // Job 6 still runs; job 7 will never move again.
    expect(toggle().textContent).toContain('Sending 2/4');
    const stale = within(view.container).getByRole('listitem', { name: 'Transfer 7' });
    expect(within(stale).getByText('1 sent')).toBeTruthy();
    expect(within(stale).queryByRole('button', { name: /Cancel/ })).toBeNull();
    fireEvent.click(within(stale).getByRole('button', { name: /Clear$/ }));
    expect(within(view.container).queryByRole('listitem', { name: 'Transfer 7' })).toBeNull();
    // Its row is closed for good: it does not come back at the next start.
    expect(fake.callsOf('cancel_transfer_job')).toEqual([{ jobId: 7 }]);
    expect(within(view.container).getByRole('listitem', { name: 'Transfer 6' })).toBeTruthy();
  });

  it('Retry failed removes the entry on success and keeps it on failure', async () => {
    const fake = installFakeBridge();
    render(<Harness />);
    await act(flushPromises);
    for (const jobId of [1, 2]) {
      await act(() =>
        fake.emit(
          'transfer-progress',
          event({ job_id: jobId, status: 'failed', phase: 'error', error: 'Source file missing', items_done: 1 }),
        ),
      );
      await act(() =>
        fake.emit(
          'transfer-progress',
          event({ job_id: jobId, item_id: 0, status: 'completed', phase: 'all_done', items_done: 1 }),
        ),
      );
    }
    expect(screen.getAllByText('0 sent, 1 failed')).toHaveLength(2);
    expect(screen.getAllByText('Source file missing')[0].className).toContain('failed');
    fake.fail('retry_transfer_job', 'No failed items to retry');
    fireEvent.click(
      within(screen.getByRole('listitem', { name: 'Transfer 2' })).getByRole('button', { name: /Retry failed/ }),
    );
    await act(flushPromises);
    expect(screen.getAllByText('0 sent, 1 failed')).toHaveLength(2);
    fake.answer('retry_transfer_job', null);
    fireEvent.click(
      within(screen.getByRole('listitem', { name: 'Transfer 2' })).getByRole('button', { name: /Retry failed/ }),
    );
    await act(flushPromises);
    expect(fake.callsOf('retry_transfer_job')).toEqual([{ jobId: 2 }, { jobId: 2 }]);
    expect(screen.queryByRole('listitem', { name: 'Transfer 2' })).toBeNull();
    await act(() => fake.emit('transfer-progress', event({ job_id: 3 })));
    expect(screen.getByRole('listitem', { name: 'Transfer 3' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Clear all' })).toBeNull(); // job 3 is active
  });

  it('Clear all empties the panel once nothing is active; the toggle opens and closes the list', async () => {
    const fake = installFakeBridge();
    const view = render(<Harness open={false} />);
    await act(flushPromises);
    await act(() =>
      fake.emit('transfer-progress', event({ job_id: 1, item_id: 0, status: 'completed', phase: 'all_done' })),
    );
    await act(() =>
      fake.emit('transfer-progress', event({ job_id: 2, item_id: 0, status: 'completed', phase: 'all_done' })),
    );
    const closed = screen.getByRole('button', { expanded: false });
    expect(closed.textContent).toContain('Transfers complete');
    expect(screen.queryByText('Transfer Queue')).toBeNull();
    fireEvent.click(closed);
    expect(screen.getByRole('heading', { name: 'Transfer Queue' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear all' }));
    expect(view.container.firstChild).toBeNull();
  });
});
