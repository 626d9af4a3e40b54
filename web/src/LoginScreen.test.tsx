import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SessionInfo } from "./bridge";
import { LoginScreen } from "./LoginScreen";
import { login as T } from "./texts";
import { session, installFakeTransport } from "./testing/session";

function setup(record: SessionInfo = session()) {
  const fake = installFakeTransport();
  const onConnected = vi.fn();
  const view = render(<LoginScreen session={record} onConnected={onConnected} />);
  const email = () => screen.getByLabelText(T.emailLabel) as HTMLInputElement;
  const token = () => screen.getByLabelText(T.tokenLabel) as HTMLInputElement;
  const form = () => view.container.querySelector("form.login-form") as HTMLFormElement;
  const fill = (e: string, t: string) => {
    fireEvent.change(email(), { target: { value: e } });
    fireEvent.change(token(), { target: { value: t } });
  };
  const alertText = () => view.container.querySelector(".alert-error")?.textContent ?? null;
  const toBrowser = () => fireEvent.click(screen.getByRole("button", { name: T.switchToBrowser }));
  return { fake, onConnected, view, email, token, form, fill, alertText, toBrowser };
}

const signedIn = session({ connected: true, username: "marie@exemple.fr" });

describe("token sign-in", () => {
  it.each<[string, string | null, "email" | "token"]>([
    ["a first sign-in", null, "email"],
    ["a sign-in after a sign-out, which keeps the e-mail", "marie@exemple.fr", "token"],
  ])("starts the keyboard in the first field to fill: %s", (_, username, field) => {
    const { email, token } = setup(session({ username }));
    expect(document.activeElement).toBe(field === "email" ? email() : token());
  });

  it.each<[string, string, string | null]>([
    ["", "jeton", T.invalidEmail],
    ["   ", "jeton", T.invalidEmail],
    ["marie@exemple", "jeton", T.invalidEmail],
    ["marie.exemple.fr", "jeton", T.invalidEmail],
    ["@exemple.fr", "jeton", T.invalidEmail],
    ["marie@exemple.", "jeton", T.invalidEmail],
    ["nope", "   ", T.invalidEmail],
    // What the e-mail input's own check refuses, which the view would say in its own language.
    ["marie@@exemple.fr", "jeton", T.invalidEmail],
    ["ma rie@exemple.fr", "jeton", T.invalidEmail],
    ["marie@exem ple.fr", "jeton", T.invalidEmail],
    ["marie@exemple.fr", "", T.missingToken],
    ["marie@exemple.fr", " \t ", T.missingToken],
    ["marie@exemple.fr", "jeton", null],
    // The token's blanks reach the command (it trims); an e-mail input trims its own value.
    ["marie@exemple.fr", "  jeton  ", null],
    ["a@b.c", "x", null],
  ])("(%j, %j) → %j, or the call with the values as typed", (e, t, message) => {
    const { fake, fill, form, alertText } = setup();
    fill(e, t);
    // The form leaves the e-mail to the page's own French check.
    expect(form().noValidate).toBe(true);
    fireEvent.submit(form());
    expect(alertText()).toBe(message);
    if (message === null) {
      expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([["connect_with_token", { username: e, token: t }]]);
    } else {
      expect(fake.calls).toEqual([]);
    }
  });

  it("hands the answer to onConnected, and a second press while pending sends nothing", async () => {
    const { fake, fill, form, onConnected, view } = setup();
    fill("marie@exemple.fr", "jeton");
    fireEvent.submit(form());
    fireEvent.submit(form());
    fireEvent.click(screen.getByRole("button", { name: T.google }));
    expect(fake.calls).toHaveLength(1);
    // Busy: a light spinner in place of the label, every sign-in button disabled.
    const submit = view.container.querySelector("button[type=submit]") as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect(submit.querySelector(".spinner.spinner-light")).not.toBeNull();
    expect(submit.textContent).toBe("");
    for (const name of [T.google, T.apple, T.microsoft]) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }

    await act(async () => fake.resolve("connect_with_token", signedIn));
    expect(onConnected).toHaveBeenCalledWith(signedIn);
  });

  it.each<[string, unknown, string]>([
    ["a refused token", { code: "unauthorized", message: "Identifiants refusés. Le jeton a peut-être été révoqué." }, T.refusedToken],
    ["another code", { code: "network", message: "Réseau indisponible : délai" }, "Réseau indisponible : délai"],
    ["read-only is not mapped", { code: "read_only", message: "Emplacement en lecture seule." }, "Emplacement en lecture seule."],
    ["a channel refusal", "invalid args `token` for command `connect_with_token`", "invalid args `token` for command `connect_with_token`"],
  ])("%s shows its text, keeps the fields and frees the button", async (_, error, text) => {
    const { fake, fill, form, alertText, email, token, onConnected, view } = setup();
    fill("marie@exemple.fr", "jeton");
    fireEvent.submit(form());
    await act(async () => fake.reject("connect_with_token", error));
    expect(alertText()).toBe(text);
    expect(onConnected).not.toHaveBeenCalled();
    expect([email().value, token().value]).toEqual(["marie@exemple.fr", "jeton"]);
    const submit = view.container.querySelector("button[type=submit]") as HTMLButtonElement;
    expect(submit.disabled).toBe(false);
    expect(submit.textContent).toBe(T.submit);

    fireEvent.submit(form());
    expect(fake.callsOf("connect_with_token")).toHaveLength(2);
  });

  it("typing in either field, or switching modes, removes the error", () => {
    const { form, alertText, email, token, toBrowser } = setup();
    for (const clear of [
      () => fireEvent.change(email(), { target: { value: "x" } }),
      () => fireEvent.change(token(), { target: { value: "y" } }),
      toBrowser,
    ]) {
      if (!screen.queryByRole("button", { name: T.submit })) {
        fireEvent.click(screen.getByRole("button", { name: T.switchToToken }));
      }
      fireEvent.change(email(), { target: { value: "" } });
      fireEvent.submit(form());
      expect(alertText()).toBe(T.invalidEmail);
      clear();
      expect(alertText()).toBeNull();
    }
  });

  it("starts with the session's e-mail, an empty hidden token, and toggles the token's display", () => {
    const { email, token } = setup(session({ username: "ancien@exemple.fr" }));
    expect(email().value).toBe("ancien@exemple.fr");
    expect(email().type).toBe("email");
    expect(token().value).toBe("");
    expect(token().type).toBe("password");
    fireEvent.click(screen.getByRole("button", { name: T.show }));
    expect(token().type).toBe("text");
    fireEvent.click(screen.getByRole("button", { name: T.hide }));
    expect(token().type).toBe("password");
  });
});

describe("browser sign-in", () => {
  it.each([T.google, T.apple, T.microsoft])("%s starts the pairing with no arguments", (name) => {
    const { fake } = setup();
    fireEvent.click(screen.getByRole("button", { name }));
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([["connect_with_browser", {}]]);
  });

  it("browser mode: the notice, the waiting label, and the command's own message on failure", async () => {
    const { fake, toBrowser, alertText, view } = setup();
    toBrowser();
    expect(screen.getByText(T.subBrowser)).toBeTruthy();
    expect(view.container.querySelector(".alert-primary")?.textContent).toBe(T.browserInfoGlyph + T.browserInfo);
    expect(view.container.querySelector("form")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: T.browserButton }));
    const waiting = screen.getByRole("button", { name: T.browserWaiting }) as HTMLButtonElement;
    expect(waiting.disabled).toBe(true);
    fireEvent.click(waiting);
    fireEvent.click(screen.getByRole("button", { name: T.apple }));
    expect(fake.calls).toHaveLength(1);

    await act(async () => fake.reject("connect_with_browser", { code: "unauthorized", message: "Refusé par le serveur." }));
    expect(alertText()).toBe("Refusé par le serveur.");
    expect((screen.getByRole("button", { name: T.browserButton }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("the mode switch stays usable while pending, keeps the fields, and a late answer still signs in", async () => {
    const { fake, fill, toBrowser, email, token, onConnected } = setup();
    fill("marie@exemple.fr", "jeton");
    toBrowser();
    fireEvent.click(screen.getByRole("button", { name: T.browserButton }));
    const back = screen.getByRole("button", { name: T.switchToToken }) as HTMLButtonElement;
    expect(back.disabled).toBe(false);
    fireEvent.click(back);
    expect([email().value, token().value]).toEqual(["marie@exemple.fr", "jeton"]);
    await act(async () => fake.resolve("connect_with_browser", signedIn));
    expect(onConnected).toHaveBeenCalledWith(signedIn);
  });
});

describe("links and fixed texts", () => {
  it("both links open the web application's /app address", () => {
    const { fake } = setup(session({ appUrl: "https://app.exemple.fr" }));
    fireEvent.click(screen.getByRole("button", { name: T.whereToFind }));
    fireEvent.click(screen.getByRole("button", { name: T.footLink }));
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:opener|open_url", { url: "https://app.exemple.fr/app" }],
      ["plugin:opener|open_url", { url: "https://app.exemple.fr/app" }],
    ]);
  });

  it("writes the no-break spaces and the foot line as given", () => {
    const { view } = setup();
    expect(T.whereToFind).toBe("Où le trouver\u00a0?");
    expect(T.footToken).toBe("Le jeton se génère dans Tolvrane\u00a0:");
    expect(view.container.querySelector(".login-foot")?.textContent).toBe(
      "Le jeton se génère dans Tolvrane\u00a0: Documents → Drive🔒 Chiffré de bout en bout",
    );
    expect(view.container.querySelector(".brand-word")?.textContent).toBe("TolvRANE");
    expect(view.container.querySelector(".login-right-foot")?.textContent).toBe("RGPDCertifié ISO 27001Hébergé en UE");
  });
});
