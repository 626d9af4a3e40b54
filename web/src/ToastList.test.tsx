import { fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ToastList } from "./ToastList";

describe("ToastList", () => {
  it("shows nothing without toasts", () => {
    const { container } = render(<ToastList toasts={[]} onDismiss={() => {}} />);
    expect(container.innerHTML).toBe("");
  });

  it("shows each toast in order with its glyph, its text as text, and a close button", () => {
    const onDismiss = vi.fn();
    const { container } = render(
      <ToastList
        toasts={[
          { id: 3, kind: "info", message: "Enregistré dans /home/a/<b>x</b>.pdf" },
          { id: 4, kind: "error", message: "Introuvable." },
        ]}
        onDismiss={onDismiss}
      />,
    );
    const toasts = [...container.querySelectorAll(".toasts > .toast")];
    expect(toasts.map((t) => [t.className, t.querySelector(".glyph")?.textContent, t.querySelector(".body")?.textContent])).toEqual([
      ["toast", "✓", "Enregistré dans /home/a/<b>x</b>.pdf"],
      ["toast error", "⚠", "Introuvable."],
    ]);
    // A server's text is never markup.
    expect(container.querySelector(".body b")).toBeNull();
    fireEvent.click(toasts[1].querySelector("button.icon-btn")!);
    expect(onDismiss).toHaveBeenCalledWith(4);
  });
});
