import { afterEach } from 'vitest';
import { notifyManager } from '@tanstack/react-query';
import { cleanup, configure } from '@testing-library/react';
import { resetBridge } from '../bridge/bridge';

afterEach(() => {
  cleanup();
  resetBridge();
});

// The data cache tells its views of an answer one timer later in the page;
// here in the same turn, so that a test's flushPromises() sees it and tests
// with fake timers need not advance them for it.
notifyManager.setScheduler(queueMicrotask);

// A find or wait guards against a hang, not a slow machine: under load (CI,
// a busy desktop) the first render of a lazily loaded page alone can take
// longer than the library's default second.
configure({ asyncUtilTimeout: 10000 });
