// The data-source guide (must be completed) and the one-genre guide.
import { useState } from 'preact/hooks';
import { setPopup } from '../../app/actions';
import { completeSourceGuide } from '../../app/guides';
import { getState } from '../../app/store';
import type { FieldSource } from '../../state/settings';
import { Modal } from '../../ui/Modal';
import { GENRE, GUIDE } from './texts';

export function SourceGuide() {
  const start = getState().input.settings;
  const [step, setStep] = useState(0);
  const [answers, setAnswers] = useState<[FieldSource, FieldSource, 'mixedInKey' | 'audio']>([
    start.bpmSource,
    start.keySource,
    start.energySource === 'audio' ? 'audio' : 'mixedInKey',
  ]);
  const choices = step === 2 ? GUIDE.energyChoices : GUIDE.choices;

  const complete = () => completeSourceGuide(...answers);

  return (
    <Modal size="md" labelledBy="source-guide-q">
      <span class="badge">{GUIDE.badge}</span>
      <p class="lead">{GUIDE.lead}</p>
      <h2 id="source-guide-q">{GUIDE.questions[step]}</h2>
      <div class="option-grid" role="radiogroup" aria-labelledby="source-guide-q">
        {choices.map(([value, label]) => (
          <button
            key={value}
            type="button"
            role="radio"
            class="option"
            aria-checked={answers[step] === value}
            aria-pressed={answers[step] === value}
            onClick={() =>
              setAnswers((a) => {
                const next = [...a] as typeof a;
                next[step] = value as never;
                return next;
              })
            }
          >
            <strong>{label}</strong>
          </button>
        ))}
      </div>
      <div class="modal-actions">
        <span class="muted step-counter">{`${step + 1} / 3`}</span>
        <button type="button" class="btn btn-primary" onClick={() => (step < 2 ? setStep(step + 1) : complete())}>
          {step < 2 ? GUIDE.next : GUIDE.start}
        </button>
      </div>
    </Modal>
  );
}

export function GenreGuide() {
  const close = () => setPopup(null);
  return (
    <Modal size="md" title={GENRE.title} onClose={close}>
      <span class="badge">{GENRE.badge}</span>
      <p class="muted">{GENRE.subtitle}</p>
      <ul class="genre-rows">
        {GENRE.rows.map(([title, text], i) => (
          <li key={title}>
            <strong>{title}</strong>
            <p class="muted">{text}</p>
            {i === 0 && (
              <div class="row">
                {GENRE.chips.map((c) => (
                  <span class="chip" key={c}>
                    {c}
                  </span>
                ))}
              </div>
            )}
          </li>
        ))}
      </ul>
      <div class="modal-actions">
        <button type="button" class="btn btn-primary" onClick={close}>
          {GENRE.button}
        </button>
      </div>
    </Modal>
  );
}
