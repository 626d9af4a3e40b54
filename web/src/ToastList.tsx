import type { Toast } from "./hooks";
import { toasts as T } from "./texts";

export function ToastList({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: number) => void }) {
  if (toasts.length === 0) return null;
  return (
    <div className="toasts">
      {toasts.map((t) => (
        <div key={t.id} className={t.kind === "error" ? "toast error" : "toast"} role={t.kind === "error" ? "alert" : "status"}>
          <span className="glyph">{t.kind === "error" ? T.glyphError : T.glyphInfo}</span>
          <span className="body">{t.message}</span>
          <button type="button" className="icon-btn" onClick={() => onDismiss(t.id)}>
            {T.close}
          </button>
        </div>
      ))}
    </div>
  );
}
