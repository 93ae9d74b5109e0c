// The sync flow's review: what the plan will do, before it is started.
import { useRef } from 'react';
import {
  AlertTriangle,
  Copy,
  FileAudio,
  Image,
  ListMusic,
  Play,
  RefreshCw,
  SkipForward,
  Trash2,
  type LucideIcon,
} from 'lucide-react';
import type { SyncPlan, SyncPlanAction } from '../../bridge/types';
import { formatBytes } from '../../format/formatBytes';
import { useRowWindow } from '../../tracks/useRowWindow';
import { BackLink, DeviceSection, ErrorBanner, PageHeader } from './common';
import { actionColor, actionLabel, planHasWork, shortDestination, summaryCards } from './syncLabels';
import { Banner } from '../../ui/Banner';

/** Height of one action row; the stylesheet's .sync-action uses the same. */
export const ACTION_ROW_HEIGHT = 36;

const ACTION_ICONS: Readonly<Record<string, LucideIcon>> = {
  COPY: Copy,
  TRANSCODE_COPY: RefreshCw,
  SKIP: SkipForward,
  DELETE: Trash2,
  CREATE_PLAYLIST_M3U: ListMusic,
  COPY_ART: Image,
};

export function ActionIcon({ action }: { action: string }) {
  const Icon = Object.hasOwn(ACTION_ICONS, action) ? ACTION_ICONS[action] : FileAudio;
  return <Icon size={16} color={actionColor(action)} aria-hidden="true" />;
}

export interface SyncPlanViewProps {
  plan: SyncPlan;
  syncing: boolean;
  error: string | null;
  onStart: () => void;
  onBack: () => void;
}

export function SyncPlanView({ plan, syncing, error, onStart, onBack }: SyncPlanViewProps) {
  const actions = plan.actions ?? [];
  return (
    <div className="page devices-page">
      <BackLink label="Back to Selection" onClick={onBack} />
      <PageHeader title="Sync Plan">
        <p className="page-subtitle">Review what will happen on "{plan.device_name}"</p>
      </PageHeader>
      <ErrorBanner text={error} />

      <DeviceSection title="Summary">
        <div className="sync-summary">
          {summaryCards(plan).map((card) => (
            <div key={card.key} className="sync-summary-card">
              <div className="sync-summary-value" style={{ color: actionColor(card.action) }}>
                {card.value}
              </div>
              <div className="sync-summary-label">{card.label}</div>
            </div>
          ))}
          <div className="sync-summary-card">
            <div className="sync-summary-value">{formatBytes(plan.total_bytes)}</div>
            <div className="sync-summary-label">Transfer</div>
          </div>
        </div>
      </DeviceSection>

      {!planHasWork(plan) && !syncing && (
        <Banner tone="success" className="sync-up-to-date">
          Everything on "{plan.device_name}" is already up to date: there is nothing to sync.
        </Banner>
      )}

      {plan.total_delete > 0 && (
        <Banner tone="error" role="note" icon={AlertTriangle} className="sync-delete-warning">
          {plan.total_delete} file(s) on the device will be deleted (not in your sync selection).
        </Banner>
      )}

      <DeviceSection title={`Actions (${actions.length})`}>
        <ActionList actions={actions} />
      </DeviceSection>

      <div className="device-form-actions">
        <button type="button" className="btn btn-primary" disabled={syncing || !planHasWork(plan)} onClick={onStart}>
          <Play size={16} aria-hidden="true" />
          Start Sync
        </button>
        <button type="button" className="btn btn-secondary" onClick={onBack}>
          Back
        </button>
      </div>
    </div>
  );
}

/** The plan's actions in a list of 400 px that draws only the rows in view. */
function ActionList({ actions }: { actions: SyncPlanAction[] }) {
  const body = useRef<HTMLUListElement>(null);
  const range = useRowWindow(body, actions.length, ACTION_ROW_HEIGHT);
  const start = range ? range.start : 0;
  const end = range ? range.end : actions.length;
  const rows = [];
  for (let index = start; index < end; index += 1) {
    const action = actions[index];
    rows.push(
      <li
        key={index}
        className="sync-action"
        aria-setsize={actions.length}
        aria-posinset={index + 1}
        style={range ? { position: 'absolute', top: index * ACTION_ROW_HEIGHT, left: 0, right: 0 } : undefined}
      >
        <ActionIcon action={action.action} />
        <span className="sync-action-label" style={{ color: actionColor(action.action) }}>
          {actionLabel(action.action)}
        </span>
        <span className="sync-action-dst truncate" title={action.dst}>
          {shortDestination(action.dst)}
        </span>
        <span className="sync-action-reason">{action.reason}</span>
      </li>,
    );
  }
  return (
    <div className="sync-actions-scroll" style={{ maxHeight: 400, overflowY: 'auto' }}>
      <ul
        ref={body}
        className="sync-actions"
        aria-label="Actions"
        style={range ? { position: 'relative', height: actions.length * ACTION_ROW_HEIGHT } : undefined}
      >
        {rows}
      </ul>
    </div>
  );
}
