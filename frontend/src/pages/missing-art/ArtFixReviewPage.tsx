// The review of an art-fix job's uncertain matches, one item at a time:
// use a candidate (and perhaps remember it for later runs) or skip the item.
// The queue loads once per job; decided items are not loaded again, the
// page moves through the list it loaded. Candidate and entity names come
// from online services and show as text only.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AlertCircle, Bookmark, Check, ChevronLeft, Disc3, SkipForward, Users } from 'lucide-react';
import { bridge } from '../../bridge/bridge';
import type { ArtFixCandidate, ArtFixJobItem, ReviewChoice } from '../../bridge/types';
import { useAlive, useLatest } from '../useAlive';
import { parseCandidates } from './artFix';
import './missing-art.css';

export interface ArtFixReviewPageProps {
  jobId: number;
  /** Leaves the review. */
  onClose: () => void;
  /** The last item was decided. */
  onComplete: () => void;
}

const SKIP: ReviewChoice = { accept: false, candidate_mbid: null, remember: false };

export function ArtFixReviewPage({ jobId, onClose, onComplete }: ArtFixReviewPageProps) {
  const alive = useAlive();
  const loads = useLatest();
  const [items, setItems] = useState<ArtFixJobItem[]>([]);
  const [position, setPosition] = useState(0);
  const [busy, setBusy] = useState(false);
  const busyNow = useRef(false);

  useEffect(() => {
    const ticket = loads.next();
    setItems([]);
    setPosition(0);
    bridge.getArtFixReviewQueue(jobId).then(
      (answer) => {
        if (alive() && loads.isCurrent(ticket)) setItems(Array.isArray(answer) ? answer : []);
      },
      () => undefined, // shows as nothing to review
    );
  }, [alive, jobId, loads]);

  const item = position < items.length ? items[position] : null;
  const candidates = useMemo(() => parseCandidates(item?.candidate_json), [item]);

  const decide = useCallback(
    async (choice: ReviewChoice) => {
      if (!item || busyNow.current) return;
      busyNow.current = true;
      setBusy(true);
      try {
        await bridge.submitArtFixReview(jobId, item.id, choice);
        if (!alive()) return;
        if (position + 1 < items.length) setPosition(position + 1);
        else onComplete();
      } catch {
        // the item stays and can be decided again
      } finally {
        busyNow.current = false;
        if (alive()) setBusy(false);
      }
    },
    [alive, item, items.length, jobId, onComplete, position],
  );

  if (!item) {
    return (
      <div className="page art-review">
        <button type="button" className="back-link" onClick={onClose}>
          ← Back
        </button>
        <div className="empty-state">
          <AlertCircle size={44} aria-hidden="true" />
          <h2>No items to review</h2>
          <p>All items have been processed.</p>
        </div>
      </div>
    );
  }

  const isArtist = item.kind === 'artist';
  return (
    <div className="page art-review">
      <div className="art-review-top">
        <button type="button" className="back-link" onClick={onClose}>
          <ChevronLeft size={16} aria-hidden="true" />
          Back
        </button>
        <span className="art-review-counter" role="status">
          {position + 1} of {items.length}
        </span>
      </div>
      <header className="art-review-entity">
        <span className="art-review-entity-icon" aria-hidden="true">
          {isArtist ? <Users size={28} /> : <Disc3 size={28} />}
        </span>
        <div>
          <span className="art-review-kind">{isArtist ? 'Artist' : 'Album'}</span>
          <h1 className="art-review-name">{item.entity_name}</h1>
        </div>
      </header>

      {candidates.length === 0 ? (
        <div className="empty-state compact">
          <p>No candidates found for this item.</p>
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={() => void decide(SKIP)}>
            <SkipForward size={16} aria-hidden="true" />
            Skip
          </button>
        </div>
      ) : (
        <section aria-label="Possible Matches">
          <h2 className="section-title">Possible Matches</h2>
          <ul className="art-review-candidates">
            {candidates.map((candidate, index) => (
              <li key={`${candidate.mbid}:${index}`} className="art-review-candidate">
                <CandidateThumb candidate={candidate} />
                <div className="art-review-candidate-text">
                  <span className="art-review-candidate-name">{candidate.name}</span>
                  {candidate.disambiguation && <span className="muted">{candidate.disambiguation}</span>}
                  <span className="art-review-score">Confidence: {candidate.score}%</span>
                </div>
                <div className="art-review-candidate-actions">
                  <button
                    type="button"
                    className="btn btn-primary btn-small"
                    disabled={busy}
                    onClick={() => void decide({ accept: true, candidate_mbid: candidate.mbid, remember: false })}
                  >
                    <Check size={14} aria-hidden="true" />
                    Use this
                  </button>
                  <button
                    type="button"
                    className="btn btn-secondary btn-small"
                    title="Use this and remember for future"
                    disabled={busy}
                    onClick={() => void decide({ accept: true, candidate_mbid: candidate.mbid, remember: true })}
                  >
                    <Bookmark size={14} aria-hidden="true" />
                    Remember
                  </button>
                </div>
              </li>
            ))}
          </ul>
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={() => void decide(SKIP)}>
            <SkipForward size={16} aria-hidden="true" />
            Skip this item
          </button>
        </section>
      )}
    </div>
  );
}

/** A candidate's picture, or the placeholder when it has none or it does not load. */
export function CandidateThumb({ candidate }: { candidate: ArtFixCandidate }) {
  const [failed, setFailed] = useState(false);
  if (!candidate.image_url || failed) {
    return (
      <span className="candidate-thumb picture-placeholder" data-testid="candidate-placeholder">
        <Users size={22} aria-hidden="true" />
      </span>
    );
  }
  return (
    <span className="candidate-thumb">
      <img src={candidate.image_url} alt={candidate.name} loading="lazy" onError={() => setFailed(true)} />
    </span>
  );
}
