import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetBridge } from '../bridge/bridge';

afterEach(() => {
  cleanup();
  resetBridge();
});
