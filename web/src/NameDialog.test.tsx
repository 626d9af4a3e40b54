import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { NameDialog } from "./NameDialog";
import { nameDialog } from "./texts";

function open(initial?: string) {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  const view = render(
    <NameDialog title="Renommer" label="Nouveau nom" initial={initial} confirmLabel="Valider" onConfirm={onConfirm} onCancel={onCancel} />,
  );
  const input = screen.getByLabelText("Nouveau nom") as HTMLInputElement;
  const submit = screen.getByRole("button", { name: "Valider" }) as HTMLButtonElement;
  const scrim = view.container.querySelector(".scrim") as HTMLElement;
  const card = view.container.querySelector("form") as HTMLElement;
  return { onConfirm, onCancel, input, submit, scrim, card };
}

describe("NameDialog", () => {
  it("opens with the focus in the field and the whole old name selected", () => {
    const { input } = open("rapport final.pdf");
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, "rapport final.pdf".length]);
    expect(input.getAttribute("spellcheck")).toBe("false");
  });

  it("confirms the trimmed name with Enter and with the button", async () => {
    const user = userEvent.setup();
    const { input, submit, onConfirm } = open();
    await user.type(input, "  Budget 2025  {Enter}");
    expect(onConfirm).toHaveBeenLastCalledWith("Budget 2025");
    await user.click(submit);
    expect(onConfirm).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["", false],
    ["   ", false],
    [".", true],
    ["..", true],
    ["../x", true],
    ["a/b", true],
    ["a\\b", true],
  ])("refuses %j: disabled, Enter does nothing, message shown: %s", async (name, message) => {
    const user = userEvent.setup();
    const { input, submit, onConfirm } = open();
    if (name) await user.type(input, name);
    expect(submit.disabled).toBe(true);
    await user.type(input, "{Enter}");
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.queryByText(nameDialog.invalid) !== null).toBe(message);
  });

  it("cancels with Escape, with Annuler and with a click beside the card, not inside it", async () => {
    const user = userEvent.setup();
    const { input, scrim, card, onCancel } = open("a");
    await user.click(card);
    await user.click(input);
    expect(onCancel).not.toHaveBeenCalled();
    await user.type(input, "{Escape}");
    expect(onCancel).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: "Annuler" }));
    expect(onCancel).toHaveBeenCalledTimes(2);
    await user.click(scrim);
    expect(onCancel).toHaveBeenCalledTimes(3);
  });

  it("does not cancel when a press inside the card is released over the scrim", () => {
    const { input, scrim, onCancel } = open("a");
    // What a browser sends for a text selection dragged out of the field.
    fireEvent.mouseDown(input);
    fireEvent.mouseUp(scrim);
    fireEvent.click(scrim);
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.mouseDown(scrim);
    fireEvent.click(scrim);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
