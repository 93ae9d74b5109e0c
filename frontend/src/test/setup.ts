import { afterEach } from 'vitest';
import { notifyManager } from '@tanstack/react-query';
import { cleanup } from '@testing-library/react';
import { resetBridge } from '../bridge/bridge';

afterEach(() => {
  cleanup();
  resetBridge();
});

// The data cache tells its views of an answer one timer later in the page;
// here in the same turn, so that a test's flushPromises() sees it and tests
// with fake timers need not advance them for it.
notifyManager.setScheduler(queueMicrotask);
