// The overlay that adds library tracks to the open playlist, one at a time.
// Every change of its text asks at once: blank text lists the 50 newest
// tracks, any other text searches with the text as typed. Only the newest
// text's answer is shown. It mounts anew on each opening, so its text and
// results start empty every time.
import { useEffect, useId, useRef, useState } from 'react';
import { Check, Music, Plus } from 'lucide-react';
import { bridge } from '../../bridge/bridge';
import type { Track } from '../../bridge/types';
import { PickerDialog, PickerHeader, PickerSearch } from '../Picker';
import { LIBRARY_KEYS, listShown, useBridgeQuery } from '../../data/queries';
import { Name, Truncated } from '../../text/Name';

export const PICKER_RECENT_LIMIT = 50;

const isBlank = (text: string) => text.trim() === '';

// Blank text lists the newest tracks; any other text is searched as typed.
function pickerQuery(text: string): [readonly unknown[], () => Promise<Track[]>] {
  return isBlank(text)
    ? [LIBRARY_KEYS.recent(PICKER_RECENT_LIMIT), () => bridge.getRecentlyAdded(PICKER_RECENT_LIMIT)]
    : [LIBRARY_KEYS.search(text), () => bridge.searchTracks(text)];
}

export interface AddTracksPickerProps {
  /** Ids of the tracks already in the open playlist. */
  presentIds: ReadonlySet<number>;
  /** The track being added, or null. */
  addingId: number | null;
  onAdd: (track: Track) => void;
  onClose: () => void;
}

export function AddTracksPicker({ presentIds, addingId, onAdd, onClose }: AddTracksPickerProps) {
  const titleId = useId();
  const input = useRef<HTMLInputElement>(null);
  const [text, setText] = useState('');
  // The answer of the text shown now; while a new text's answer is on its
  // way the last one stays, and an answer for an older text never shows.
  const [key, load] = pickerQuery(text);
  const answer = useBridgeQuery(key, load, { keepPrevious: true });
  const results = listShown(answer);
  const loading = answer.isFetching;

  useEffect(() => {
    input.current?.focus();
  }, []); // once per opening

  const onText = (value: string) => {
    setText(value);
    // Every change asks, also one that leaves the question as it was (blanks added to blanks).
    if (isBlank(value) && isBlank(text)) void answer.refetch();
  };

  return (
    <PickerDialog titleId={titleId} onClose={onClose}>
      <PickerHeader titleId={titleId} title="Add Tracks" onClose={onClose} />
      <PickerSearch inputRef={input} label="Search your library" value={text} onChange={onText} loading={loading} />
      <ul className="picker-results" aria-label="Tracks" aria-busy={loading || undefined}>
        {results.length === 0 && !loading && (
          <li className="picker-empty">
            {text !== '' ? 'No tracks found' : 'Your library is empty. Add music in Settings first.'}
          </li>
        )}
        {results.map((track) => {
          const present = presentIds.has(track.id);
          const adding = addingId === track.id;
          const unavailable = present || adding;
          return (
            <li key={track.id}>
              <button
                type="button"
                className={present ? 'picker-track present' : 'picker-track'}
                disabled={unavailable}
                aria-disabled={unavailable || undefined}
                onClick={() => onAdd(track)}
              >
                <span className="picker-track-icon" aria-hidden="true">
                  <Music size={16} />
                </span>
                <span className="picker-track-text">
                  <Truncated className="picker-track-title" text={track.title} />
                  <Truncated
                    className="picker-track-line"
                    text={track.album ? `${track.artist} · ${track.album}` : track.artist}
                  >
                    <Name>{track.artist}</Name>
                    {track.album ? (
                      <>
                        {' · '}
                        <Name>{track.album}</Name>
                      </>
                    ) : null}
                  </Truncated>
                </span>
                <span className="picker-track-state">
                  {present ? (
                    <span className="picker-added">
                      <Check size={14} aria-hidden="true" />
                      Added
                    </span>
                  ) : adding ? (
                    'Adding...'
                  ) : (
                    <Plus size={18} aria-label="Add" />
                  )}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      <div className="picker-footer">
        <button type="button" className="btn btn-primary" onClick={onClose}>
          Done
        </button>
      </div>
    </PickerDialog>
  );
}
