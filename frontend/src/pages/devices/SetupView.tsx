// The Devices page's "setup" view: a detected volume becomes a saved device.
import { useRef, type FormEvent } from 'react';
import { Check, FolderTree, RefreshCw, Zap } from 'lucide-react';
import type { DapPreset, DetectedVolume } from '../../bridge/types';
import { formatBytes } from '../../format/formatBytes';
import { BackLink, DeviceSection, ErrorBanner, PageHeader } from './common';
import { PresetPicker } from './PresetPicker';
import { confidenceNote, FORMAT_CHOICES, syncedTrackLine, TEMPLATE_CHOICES, templatePreview } from './profileForm';

export interface SetupForm {
  name: string;
  formats: string[];
  template: string;
  preset: DapPreset | null;
}

export interface SetupViewProps {
  volume: DetectedVolume;
  form: SetupForm;
  error: string | null;
  saving: boolean;
  pickerOpen: boolean;
  onName: (name: string) => void;
  onToggleFormat: (format: string) => void;
  onTemplate: (template: string) => void;
  onOpenPicker: () => void;
  onClosePicker: () => void;
  onApplyPreset: (preset: DapPreset) => void;
  onSave: () => void;
  onCancel: () => void;
}

/** Save needs a name and at least one format, and waits for a save under way. */
export function canSave(form: Pick<SetupForm, 'name' | 'formats'>, saving: boolean): boolean {
  return !saving && form.name.trim() !== '' && form.formats.length > 0;
}

export function SetupView(props: SetupViewProps) {
  const { volume, form, saving } = props;
  const presetButton = useRef<HTMLButtonElement>(null);
  const closePicker = () => {
    props.onClosePicker();
    presetButton.current?.focus();
  };
  const applyPreset = (preset: DapPreset) => {
    props.onApplyPreset(preset);
    presetButton.current?.focus();
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (canSave(form, saving)) props.onSave();
  };

  return (
    <div className="page devices-page">
      <BackLink label="Back to Devices" onClick={props.onCancel} />
      <PageHeader title="Set Up DAP">
        <p className="page-subtitle">Configure "{volume.name}" as a Digital Audio Player</p>
      </PageHeader>
      <ErrorBanner text={props.error} />

      <form onSubmit={submit} aria-label="Device profile">
        <DeviceSection title="Device Details">
          <div className="settings-row">
            <div className="settings-row-text">
              <div className="settings-row-title">Mount point</div>
              <code className="device-mount">{volume.mount_point}</code>
            </div>
            <div className="settings-row-description">
              {formatBytes(volume.free_bytes)} free of {formatBytes(volume.total_bytes)}
            </div>
          </div>
          <div className="settings-row">
            <div className="settings-row-text">
              <label className="settings-row-title" htmlFor="device-profile-name">
                Device name
              </label>
              <div className="settings-row-description">A friendly name for this device</div>
            </div>
            <input
              id="device-profile-name"
              className="text-input device-name-input"
              type="text"
              placeholder="My DAP"
              value={form.name}
              onChange={(event) => props.onName(event.target.value)}
            />
          </div>
        </DeviceSection>

        <DeviceSection title="Device Preset">
          <p className="settings-hint">
            Choose a preset for your DAP brand/model to auto-configure supported formats and folder layout.
          </p>
          <div className="device-preset-line">
            <button
              ref={presetButton}
              type="button"
              className="btn btn-secondary btn-small"
              aria-haspopup="dialog"
              onClick={props.onOpenPicker}
            >
              <Zap size={16} aria-hidden="true" />
              {form.preset ? 'Change Preset' : 'Choose Preset'}
            </button>
            {form.preset && <ChosenPreset preset={form.preset} />}
          </div>
        </DeviceSection>

        <DeviceSection title="Supported Formats">
          <p className="settings-hint">
            {form.preset
              ? 'Pre-filled from preset. You can adjust these manually.'
              : 'Select audio formats this device can play. Files not in these formats may be transcoded during sync.'}
          </p>
          <div className="format-pills" role="group" aria-label="Supported formats">
            {FORMAT_CHOICES.map((format) => {
              const on = form.formats.includes(format);
              return (
                <button
                  key={format}
                  type="button"
                  className={on ? 'format-pill selected' : 'format-pill'}
                  aria-pressed={on}
                  onClick={() => props.onToggleFormat(format)}
                >
                  {on && <Check size={12} aria-hidden="true" />}.{format}
                </button>
              );
            })}
          </div>
        </DeviceSection>

        <DeviceSection title="Folder Structure">
          <p className="settings-hint">
            How tracks are organized on the device. Use placeholders: <code>{'{artist}'}</code>,{' '}
            <code>{'{album}'}</code>, <code>{'{genre}'}</code>, <code>{'{year}'}</code>.
          </p>
          <div className="template-choices" role="group" aria-label="Folder templates">
            {TEMPLATE_CHOICES.map((template) => (
              <button
                key={template}
                type="button"
                className={template === form.template ? 'template-choice current' : 'template-choice'}
                aria-pressed={template === form.template}
                onClick={() => props.onTemplate(template)}
              >
                {template}
              </button>
            ))}
          </div>
          <div className="template-field">
            <FolderTree size={16} aria-hidden="true" />
            <input
              className="text-input device-template-input"
              type="text"
              aria-label="Folder template"
              value={form.template}
              onChange={(event) => props.onTemplate(event.target.value)}
            />
          </div>
          <p className="template-preview">{templatePreview(volume.mount_point, form.template)}</p>
          <p className="template-actual">{syncedTrackLine(volume.mount_point)}</p>
        </DeviceSection>

        <div className="device-form-actions">
          <button
            type="submit"
            className="btn btn-primary"
            disabled={!canSave(form, saving)}
            aria-busy={saving || undefined}
          >
            {saving ? (
              <RefreshCw size={16} className="spin" aria-hidden="true" />
            ) : (
              <Check size={16} aria-hidden="true" />
            )}
            {saving ? 'Saving...' : 'Save Device Profile'}
          </button>
          <button type="button" className="btn btn-secondary" onClick={props.onCancel}>
            Cancel
          </button>
        </div>
      </form>

      {props.pickerOpen && <PresetPicker onApply={applyPreset} onClose={closePicker} />}
    </div>
  );
}

function ChosenPreset({ preset }: { preset: DapPreset }) {
  const note = confidenceNote(preset.confidence);
  return (
    <span className="device-chosen-preset">
      <Check size={16} aria-hidden="true" />
      <span className="device-chosen-preset-name">
        {preset.brand} {preset.model}
      </span>
      {note && <span className="device-chosen-preset-note">({note})</span>}
    </span>
  );
}
