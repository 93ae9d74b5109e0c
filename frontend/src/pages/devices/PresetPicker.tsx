// The DAP preset picker: a dialog over the set-up form that lists the
// built-in catalogue by brand, searches it, and applies one preset.
import { useEffect, useMemo, useRef, useState } from 'react';
import { AlertTriangle, Check, Info } from 'lucide-react';
import { bridge } from '../../bridge/bridge';
import type { DapPreset } from '../../bridge/types';
import { PickerDialog, PickerHeader, PickerSearch } from '../Picker';
import { LIBRARY_KEYS, useBridgeQuery } from '../../data/queries';
import { formatList } from './profileForm';
import { BUILTIN_PRESETS, confidenceLabel, groupPresets } from './presets';

/**
 * The presets to list: none yet (null) while the first answer is on its way,
 * none after a failure, and the built-in copy for an empty answer (the
 * browser preview).
 */
function shownPresets(answer: readonly DapPreset[] | undefined, failed: boolean): readonly DapPreset[] | null {
  if (failed) return [];
  if (answer === undefined) return null;
  return answer.length > 0 ? answer : BUILTIN_PRESETS;
}

export interface PresetPickerProps {
  onApply: (preset: DapPreset) => void;
  onClose: () => void;
}

export function PresetPicker({ onApply, onClose }: PresetPickerProps) {
  const catalogue = useBridgeQuery(LIBRARY_KEYS.dapPresets, () => bridge.listDapPresets());
  const presets = shownPresets(catalogue.data, catalogue.isError);
  const [search, setSearch] = useState('');
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    searchRef.current?.focus();
  }, []);

  const groups = useMemo(() => groupPresets(presets ?? [], search), [presets, search]);
  // Held by id: a preset the search hides stays selected and can be applied.
  const selected = presets?.find((preset) => preset.id === selectedId) ?? null;

  return (
    <PickerDialog className="preset-picker" titleId="preset-picker-title" onClose={onClose}>
      <PickerHeader titleId="preset-picker-title" title="Choose DAP Preset" onClose={onClose} />
      <PickerSearch
        inputRef={searchRef}
        type="search"
        label="Search brand or model"
        value={search}
        onChange={setSearch}
      />
      <div className="picker-results preset-groups">
        {presets === null ? (
          <div className="picker-empty">Loading presets...</div>
        ) : groups.length === 0 ? (
          <div className="picker-empty">No presets match your search</div>
        ) : (
          groups.map((group) => (
            <div key={group.brand} className="preset-group" role="group" aria-label={group.brand}>
              <div className="preset-group-title">{group.brand}</div>
              {group.presets.map((preset) => {
                const current = preset.id === selectedId;
                const label = confidenceLabel(preset.confidence);
                return (
                  <button
                    key={preset.id}
                    type="button"
                    className={current ? 'preset-option selected' : 'preset-option'}
                    aria-pressed={current}
                    onClick={() => setSelectedId(current ? null : preset.id)}
                  >
                    {current && <Check size={16} className="preset-option-check" aria-hidden="true" />}
                    <span className="preset-option-text">
                      <span className="preset-option-model">{preset.model}</span>
                      <span className="preset-option-formats">{formatList(preset.supported_formats)}</span>
                    </span>
                    <span className="preset-option-confidence" style={{ color: label.color }}>
                      {label.text}
                    </span>
                  </button>
                );
              })}
            </div>
          ))
        )}
      </div>
      {selected && <PresetDetail preset={selected} />}
      <div className="picker-footer preset-picker-footer">
        <button type="button" className="btn btn-secondary btn-small" onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="btn btn-primary btn-small"
          disabled={!selected}
          onClick={() => selected && onApply(selected)}
        >
          <Check size={16} aria-hidden="true" />
          Apply Preset
        </button>
      </div>
    </PickerDialog>
  );
}

function PresetDetail({ preset }: { preset: DapPreset }) {
  return (
    <div className="preset-detail" aria-label="Selected preset">
      <div>
        <strong>
          {preset.brand} {preset.model}
        </strong>
      </div>
      <div>Formats: {formatList(preset.supported_formats)}</div>
      <div>
        Transcode to: <strong>.{preset.transcode_target}</strong>
      </div>
      <div>
        Folder layout: <code>{preset.folder_template}</code>
      </div>
      {preset.confidence === 'low' && (
        <div className="preset-detail-note warning">
          <AlertTriangle size={14} aria-hidden="true" />
          This is a generic preset. Verify supported formats on your device.
        </div>
      )}
      {preset.confidence === 'medium' && (
        <div className="preset-detail-note">
          <Info size={14} aria-hidden="true" />
          Format list may vary by firmware version. You can adjust after applying.
        </div>
      )}
    </div>
  );
}
