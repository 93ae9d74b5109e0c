import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises } from '../test/fake-bridge';
import { useJobEvents, useJobRun, type JobKind, type JobStart, type Subscribe } from './useJobRun';

interface Step {
  job: number | null;
  step: number;
  last?: boolean;
}

/** An event source whose subscriptions confirm at once, or when `confirm()` is called after `hold()`. */
function eventSource() {
  const handlers = new Set<(event: Step) => void>();
  let held = false;
  const waiting: (() => void)[] = [];
  const send = (event: Step) => {
    for (const handler of [...handlers]) handler(event);
  };
  const subscribe = vi.fn<Subscribe<Step>>((handler) => {
    handlers.add(handler);
    const off = () => void handlers.delete(handler);
    if (!held) return Promise.resolve(off);
    return new Promise((resolve) => waiting.push(() => resolve(off)));
  });
  return {
    subscribe,
    hold: () => void (held = true),
    confirm: () =>
      act(async () => {
        held = false;
        for (const go of waiting.splice(0)) go();
        await flushPromises();
      }),
    emit: (event: Step) =>
      act(async () => {
        send(event);
        await flushPromises();
      }),
    /** Delivers at once, inside the caller's act(). */
    send: (event: Step) => send(event),
    listeners: () => handlers.size,
  };
}

type Source = ReturnType<typeof eventSource>;

function kindOf(source: Source, over: Partial<JobKind<Step, number[]>> = {}): JobKind<Step, number[]> {
  return {
    subscribe: source.subscribe,
    jobOf: (event) => event.job,
    ends: (event) => event.last === true,
    initial: [],
    fold: (shown, event) => [...shown, event.step],
    ...over,
  };
}

/** A command whose answer the test gives. */
function heldCommand() {
  let answer: (id: number) => void = () => undefined;
  let fail: (error: unknown) => void = () => undefined;
  const begin = vi.fn(() => new Promise<number>((resolve, reject) => ((answer = resolve), (fail = reject))));
  return {
    begin,
    answer: (id: number) => act(async () => void answer(id)),
    fail: (error: unknown) => act(async () => void fail(error)),
  };
}

function setup(source: Source, over: Partial<JobKind<Step, number[]>> = {}) {
  const onEnd = vi.fn();
  const onEvent = vi.fn();
  const kind = kindOf(source, over);
  const hook = renderHook(() => useJobRun(kind, { onEnd, onEvent }));
  const startWith = (begin: () => Promise<number>) => {
    let result: Promise<JobStart<number>> = Promise.resolve({ ok: false, error: null, left: true });
    act(() => void (result = hook.result.current.start(begin, (id) => id)));
    return result;
  };
  return { hook, onEnd, onEvent, startWith, run: () => hook.result.current };
}

afterEach(() => vi.useRealTimers());

describe('useJobRun: a start', () => {
  it('subscribes first; events that name a job wait for the answer, then only that job counts', async () => {
    const source = eventSource();
    source.hold();
    const { run, startWith, onEnd } = setup(source);
    const command = heldCommand();
    const started = startWith(command.begin);
    expect(source.subscribe).toHaveBeenCalledTimes(1);
    expect(command.begin).not.toHaveBeenCalled();
    await source.confirm();
    expect(command.begin).toHaveBeenCalledTimes(1);

    await source.emit({ job: 4, step: 1 }); // another job
    await source.emit({ job: 7, step: 2 });
    await source.emit({ job: 7, step: 3 });
    expect(run().state).toEqual({ jobId: null, shown: [], ended: false });
    await command.answer(7);
    await expect(started).resolves.toEqual({ ok: true, answer: 7, left: false });
    expect(run().state).toEqual({ jobId: 7, shown: [2, 3], ended: false });

    await source.emit({ job: 4, step: 9 });
    await source.emit({ job: 7, step: 4, last: true });
    await source.emit({ job: 7, step: 5 });
    expect(run().state).toEqual({ jobId: 7, shown: [2, 3, 4], ended: true });
    expect(onEnd).toHaveBeenCalledExactlyOnceWith({ job: 7, step: 4, last: true }, 7);
    expect(source.listeners()).toBe(0);
  });

  it.each([
    ['named', 3],
    ['unnamed', null],
  ])('a last event (%s) that comes before the answer ends the run once the id is known', async (_name, job) => {
    const source = eventSource();
    const { run, startWith, onEnd, onEvent } = setup(source);
    const command = heldCommand();
    const started = startWith(command.begin);
    await act(flushPromises);
    await source.emit({ job, step: 1 });
    await source.emit({ job, step: 2, last: true });
    await source.emit({ job, step: 3 });
    // An event that does not name its job counts at once; one that does waits.
    expect(run().state.shown).toEqual(job === null ? [1, 2] : []);
    expect(onEnd).not.toHaveBeenCalled();
    await command.answer(3);
    await started;
    expect(run().state).toEqual({ jobId: 3, shown: [1, 2], ended: true });
    expect(onEvent.mock.calls.map(([event]) => event.step)).toEqual([1, 2]);
    expect(onEnd).toHaveBeenCalledExactlyOnceWith({ job, step: 2, last: true }, 3);
    expect(source.listeners()).toBe(0);
  });

  it.each<[string, (source: Source) => void, () => Promise<number>, unknown, boolean]>([
    ['the subscription fails', (s) => s.subscribe.mockRejectedValueOnce('no bus'), async () => 1, 'no bus', false],
    ['the command fails', () => undefined, () => Promise.reject('database is locked'), 'database is locked', true],
    ['the answer names no job', () => undefined, async () => Number.NaN, 'no job', true],
  ])('%s: not ok, nothing subscribed, nothing shown', async (_name, breakIt, begin, error, sent) => {
    const source = eventSource();
    breakIt(source);
    const { hook, run } = setup(source);
    const command = vi.fn(begin);
    let result: JobStart<number> | null = null;
    await act(async () => {
      result = await run().start(command, (id) => {
        if (Number.isNaN(id)) throw 'no job';
        return id;
      });
    });
    expect(result).toEqual({ ok: false, error, left: false });
    expect(command).toHaveBeenCalledTimes(sent ? 1 : 0);
    expect(source.listeners()).toBe(0);
    expect(hook.result.current.state).toEqual({ jobId: null, shown: [], ended: false });
    expect(run().busy()).toBe(false);
  });

  it('reset while subscribing: no command is sent and the late confirmation unsubscribes', async () => {
    const source = eventSource();
    source.hold();
    const { run, startWith } = setup(source);
    const command = heldCommand();
    const started = startWith(command.begin);
    act(() => run().reset());
    await source.confirm();
    await expect(started).resolves.toEqual({ ok: false, error: undefined, left: true });
    expect(command.begin).not.toHaveBeenCalled();
    expect(source.listeners()).toBe(0);
  });

  it('reset while the command runs: the job started, but nothing of it counts any more', async () => {
    const source = eventSource();
    const { run, startWith, onEnd } = setup(source);
    const command = heldCommand();
    const started = startWith(command.begin);
    await act(flushPromises);
    const still = run().following();
    expect(still()).toBe(true);
    act(() => run().reset());
    expect(still()).toBe(false);
    expect(source.listeners()).toBe(0);
    await command.answer(5);
    await expect(started).resolves.toEqual({ ok: true, answer: 5, left: true });
    expect(run().state).toEqual({ jobId: null, shown: [], ended: false });
    expect(onEnd).not.toHaveBeenCalled();
  });

  it('a new start replaces the run followed: the first one’s answer and events are dropped', async () => {
    const source = eventSource();
    const { run, startWith } = setup(source);
    const first = heldCommand();
    const firstStarted = startWith(first.begin);
    await act(flushPromises);
    const second = heldCommand();
    const secondStarted = startWith(second.begin);
    await act(flushPromises);
    expect(source.listeners()).toBe(1);
    await first.answer(1);
    await expect(firstStarted).resolves.toMatchObject({ ok: true, left: true });
    await second.answer(2);
    await secondStarted;
    await source.emit({ job: 1, step: 1 });
    await source.emit({ job: 2, step: 2 });
    expect(run().state).toEqual({ jobId: 2, shown: [2], ended: false });
  });
});

describe('useJobRun: a job taken up, cancel, other news', () => {
  it('follows only its job from the next event on; cancel asks once the job is known and not after its end', async () => {
    const source = eventSource();
    const cancel = vi.fn(() => Promise.reject('Job not found'));
    const { run, onEnd } = setup(source, { cancel });
    act(() => run().cancel());
    expect(cancel).not.toHaveBeenCalled();

    let followed: boolean | null = null;
    await act(async () => void (followed = await run().attach(21)));
    expect(followed).toBe(true);
    expect(run().state).toEqual({ jobId: 21, shown: [], ended: false });
    expect(run().busy()).toBe(true);
    await source.emit({ job: 3, step: 1 });
    await source.emit({ job: 21, step: 2 });
    act(() => run().cancel());
    await act(flushPromises);
    expect(cancel).toHaveBeenCalledExactlyOnceWith(21);
    await source.emit({ job: 21, step: 3, last: true });
    expect(run().state).toEqual({ jobId: 21, shown: [2, 3], ended: true });
    expect(onEnd).toHaveBeenCalledExactlyOnceWith({ job: 21, step: 3, last: true }, 21);
    expect(run().busy()).toBe(false);
    act(() => run().cancel());
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it('update draws other news; markEnded stops the events but keeps what is shown', async () => {
    const source = eventSource();
    const { run, onEnd } = setup(source);
    await act(() =>
      run()
        .attach(9)
        .then(() => undefined),
    );
    await source.emit({ job: 9, step: 1 });
    act(() => run().update((shown) => [...shown, 100]));
    act(() => run().markEnded());
    await source.emit({ job: 9, step: 2 });
    expect(run().state).toEqual({ jobId: 9, shown: [1, 100], ended: true });
    expect(source.listeners()).toBe(0);
    expect(onEnd).not.toHaveBeenCalled();
  });

  it('unreadable events are dropped', async () => {
    const source = eventSource();
    const { run, onEvent } = setup(source, { read: (event) => (event.step < 0 ? null : event) });
    await act(() =>
      run()
        .attach(1)
        .then(() => undefined),
    );
    await source.emit({ job: 1, step: -1, last: true });
    await source.emit({ job: 1, step: 4 });
    expect(run().state).toEqual({ jobId: 1, shown: [4], ended: false });
    expect(onEvent).toHaveBeenCalledTimes(1);
  });

  it('drawn per frame: a burst draws once, the last event at once', async () => {
    vi.useFakeTimers();
    const source = eventSource();
    let renders = 0;
    const kind = kindOf(source, { drawPerFrame: true });
    const hook = renderHook(() => {
      renders += 1;
      return useJobRun(kind);
    });
    await act(() => hook.result.current.attach(1).then(() => undefined));
    renders = 0;
    await act(async () => {
      for (let step = 0; step < 500; step += 1) source.send({ job: 1, step });
      await flushPromises();
    });
    expect(hook.result.current.state.shown).toEqual([]);
    await act(async () => void vi.advanceTimersByTime(20));
    expect(hook.result.current.state.shown).toHaveLength(500);
    expect(renders).toBeLessThanOrEqual(2);
    await source.emit({ job: 1, step: 500, last: true });
    expect(hook.result.current.state).toMatchObject({ ended: true });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('unmounted: unsubscribed, and a subscription confirmed later is dropped at once', async () => {
    const source = eventSource();
    source.hold();
    const { hook, run } = setup(source);
    act(() => void run().attach(2));
    hook.unmount();
    await source.confirm();
    expect(source.listeners()).toBe(0);
  });
});

describe('useJobEvents', () => {
  it('follows every event while enabled, with the newest handler; a late confirmation after disabling is dropped', async () => {
    const source = eventSource();
    const seen: string[] = [];
    const hook = renderHook(
      ({ enabled, tag }) => useJobEvents(source.subscribe, (event) => seen.push(`${tag}${event.step}`), enabled),
      {
        initialProps: { enabled: false, tag: 'a' },
      },
    );
    expect(source.subscribe).not.toHaveBeenCalled();
    hook.rerender({ enabled: true, tag: 'a' });
    await act(flushPromises);
    await source.emit({ job: 1, step: 1 });
    hook.rerender({ enabled: true, tag: 'b' });
    await source.emit({ job: 2, step: 2 });
    expect(seen).toEqual(['a1', 'b2']);
    expect(source.subscribe).toHaveBeenCalledTimes(1);

    source.hold();
    hook.rerender({ enabled: false, tag: 'b' });
    expect(source.listeners()).toBe(0);
    hook.rerender({ enabled: true, tag: 'b' });
    hook.unmount();
    await source.confirm();
    expect(source.listeners()).toBe(0);
    await source.emit({ job: 3, step: 3 });
    expect(seen).toEqual(['a1', 'b2']);
  });
});
