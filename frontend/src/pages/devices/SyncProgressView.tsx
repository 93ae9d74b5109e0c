// The sync flow's last view: the run's progress, its cancel and its end.
import { Check, Square } from 'lucide-react';
import type { DeviceProfile } from '../../bridge/types';
import { DeviceSection, ErrorBanner, PageHeader } from './common';
import type { SyncRunState } from './useSyncRun';
import { endHeadline, endStatus, fileName, progressPercent } from './syncLabels';
import { Banner } from '../../ui/Banner';
import { ProgressBar } from '../../ui/ProgressBar';

export interface SyncProgressViewProps {
  /** Null for a run taken up after a reload, whose device the page did not choose. */
  device: DeviceProfile | null;
  run: SyncRunState;
  syncing: boolean;
  error: string | null;
  onCancel: () => void;
  onDone: () => void;
}

export function SyncProgressView({ device, run, syncing, error, onCancel, onDone }: SyncProgressViewProps) {
  const { lastEvent, end } = run;
  const finished = end !== null;
  const percent = progressPercent(lastEvent);
  const status = finished ? endStatus(end) : lastEvent ? `${lastEvent.current_action}...` : 'Preparing...';

  return (
    <div className="page devices-page">
      <PageHeader title={device ? `Syncing to ${device.name}` : 'Syncing to your device'}>
        <p className="page-subtitle" role="status">
          {finished ? endHeadline(end, run.failedActions) : 'Syncing files to your device...'}
        </p>
      </PageHeader>
      <ErrorBanner text={error} />

      <DeviceSection title="Progress">
        <div className="sync-progress">
          <div className="sync-progress-status">
            <span className="sync-progress-action">{status}</span>
            <span className="sync-progress-percent">{percent}%</span>
          </div>
          <ProgressBar label="Sync progress" value={percent} className="sync-progress-bar" />
          {!finished && lastEvent && (
            <div className="sync-progress-file truncate" title={lastEvent.current_file}>
              {lastEvent.action_index + 1} / {lastEvent.total_actions}: {fileName(lastEvent.current_file)}
            </div>
          )}
          {lastEvent?.error && (
            <Banner tone="error" role="status" icon={null} className="sync-progress-error">
              {lastEvent.error}
            </Banner>
          )}
        </div>
      </DeviceSection>

      <div className="device-form-actions">
        {!finished && syncing && (
          <button
            type="button"
            className="btn btn-secondary"
            // The back end can stop a run only once it answered the run's id.
            disabled={run.jobId === null}
            onClick={onCancel}
          >
            <Square size={16} aria-hidden="true" />
            Cancel
          </button>
        )}
        {finished && (
          <button type="button" className="btn btn-primary" onClick={onDone}>
            <Check size={16} aria-hidden="true" />
            Done
          </button>
        )}
      </div>
    </div>
  );
}
