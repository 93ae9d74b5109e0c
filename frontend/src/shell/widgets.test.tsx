import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useEffect } from 'react';
import { CreatePlaylistModal } from './CreatePlaylistModal';
import { useToast } from './ShellContext';
import { installFakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';

describe('create playlist dialog', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function open(onCreate = vi.fn(), onClose = vi.fn()) {
    const view = render(<CreatePlaylistModal open onClose={onClose} onCreate={onCreate} />);
    const input = screen.getByPlaceholderText('My awesome playlist...') as HTMLInputElement;
    return {
      ...view,
      input,
      onCreate,
      onClose,
      create: () => screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement,
    };
  }

  it('draws nothing while closed', () => {
    const { container } = render(<CreatePlaylistModal open={false} onClose={vi.fn()} onCreate={vi.fn()} />);
    expect(container.childElementCount).toBe(0);
  });

  it('focuses the field 50 ms after opening and starts empty on each opening', () => {
    const onClose = vi.fn();
    const { input, rerender } = open(vi.fn(), onClose);
    expect(document.activeElement).not.toBe(input);
    act(() => void vi.advanceTimersByTime(50));
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: 'draft' } });
    rerender(<CreatePlaylistModal open={false} onClose={onClose} onCreate={vi.fn()} />);
    rerender(<CreatePlaylistModal open onClose={onClose} onCreate={vi.fn()} />);
    expect((screen.getByPlaceholderText('My awesome playlist...') as HTMLInputElement).value).toBe('');
  });

  it('refuses a blank name, caps at 100 characters, and creates the trimmed name', () => {
    const { input, create, onCreate, onClose } = open();
    expect(create().disabled).toBe(true);
    fireEvent.change(input, { target: { value: '    ' } });
    expect(create().disabled).toBe(true);
    fireEvent.submit(input.form!);
    expect(onCreate).not.toHaveBeenCalled();
    expect(input.maxLength).toBe(100);
    fireEvent.change(input, { target: { value: 'x'.repeat(130) } });
    expect(input.value).toHaveLength(100);
    fireEvent.change(input, { target: { value: '  Road Trip  ' } });
    fireEvent.click(create());
    expect(onCreate).toHaveBeenCalledWith('Road Trip');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes from the overlay, the x, Cancel and Escape, but not from a click inside', () => {
    const { onClose } = open();
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole('dialog').parentElement!);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(4);
  });
});

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('each closes 3000 ms after it appeared, or when clicked, alone', async () => {
    installFakeBridge();
    let toast: ReturnType<typeof useToast> = () => undefined;
    function Grab() {
      const onToast = useToast();
      useEffect(() => {
        toast = onToast;
      }, [onToast]);
      return null;
    }
    {
      renderApp('/toast-probe', { extraRoutes: [{ path: '/toast-probe', element: <Grab /> }] });
      act(() => toast('Saved', 'success'));
      await act(async () => void vi.advanceTimersByTime(1000));
      act(() => toast('Failed to send to DAP', 'error'));
      act(() => toast('Plain'));
      expect(screen.getByText('Saved').closest('.toast')?.className).toContain('toast-success');
      expect(screen.getByText('Plain').closest('.toast')?.className).toContain('toast-info');
      fireEvent.click(screen.getByText('Plain'));
      expect(screen.queryByText('Plain')).toBeNull();
      expect(screen.getByText('Failed to send to DAP')).toBeTruthy();
      await act(async () => void vi.advanceTimersByTime(2000));
      expect(screen.queryByText('Saved')).toBeNull();
      expect(screen.getByText('Failed to send to DAP')).toBeTruthy();
      await act(async () => void vi.advanceTimersByTime(1000));
      expect(screen.queryByText('Failed to send to DAP')).toBeNull();
    }
  });
});
