import { useEffect, useId, useRef, useState } from "react";
import type { FormEvent, MouseEvent } from "react";
import { nameProblem } from "./browsing";
import { useOverlayKeys } from "./overlay";
import { nameDialog as t } from "./texts";

export type NameDialogProps = {
  title: string;
  label: string;
  initial?: string;
  confirmLabel: string;
  onConfirm: (name: string) => void;
  onCancel: () => void;
};

export function NameDialog({ title, label, initial = "", confirmLabel, onConfirm, onCancel }: NameDialogProps) {
  const [text, setText] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  const fieldId = useId();
  // A press that began inside the card and was released over the scrim (selecting the field's
  // text with the mouse) ends in a click on the scrim; only a press that began there cancels.
  const pressedOnScrim = useRef(false);
  // Tab stays in the card; Escape anywhere in it cancels.
  const card = useRef<HTMLFormElement>(null);
  useOverlayKeys(card, onCancel);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  const problem = nameProblem(text);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (problem) return;
    onConfirm(text.trim());
  };
  const onScrimDown = (e: MouseEvent) => {
    pressedOnScrim.current = e.target === e.currentTarget;
  };
  const onScrimClick = (e: MouseEvent) => {
    if (e.target === e.currentTarget && pressedOnScrim.current) onCancel();
    pressedOnScrim.current = false;
  };

  return (
    <div className="scrim name-scrim" onMouseDown={onScrimDown} onClick={onScrimClick}>
      <form
        className="card card-pad name-dialog"
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onSubmit={submit}
      >
        <h2>{title}</h2>
        <div className="field">
          <label className="field-label" htmlFor={fieldId}>
            {label}
          </label>
          <input
            id={fieldId}
            ref={input}
            className="input"
            spellCheck={false}
            value={text}
            onChange={(e) => setText(e.target.value)}
            aria-invalid={problem === "invalid"}
          />
          {problem === "invalid" && (
            <p className="field-error" role="alert">
              {t.invalid}
            </p>
          )}
        </div>
        <div className="dialog-buttons">
          <button type="button" className="btn btn-outline" onClick={onCancel}>
            {t.cancel}
          </button>
          <button type="submit" className="btn btn-primary" disabled={problem !== undefined}>
            {confirmLabel}
          </button>
        </div>
      </form>
    </div>
  );
}
