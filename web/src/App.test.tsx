import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App from "./App";
import type { MainViewProps } from "./MainView";
import { login } from "./texts";
import { session, installFakeTransport } from "./testing/session";

// The drive browser stands in as a probe of what App hands it.
vi.mock("./MainView", () => ({
  MainView: ({ session, onSession, onSignedOut }: MainViewProps) => (
    <div data-testid="main-view">
      <span data-testid="main-user">{session.username}</span>
      <button onClick={() => onSession({ ...session, username: "autre@exemple.fr" })}>session</button>
      <button onClick={onSignedOut}>sortir</button>
    </div>
  ),
}));

describe("App", () => {
  it("shows only the spinner until get_session answers, and asks once", async () => {
    const fake = installFakeTransport();
    const { container } = render(<App />);
    expect(container.querySelector(".boot .spinner")).not.toBeNull();
    expect(container.textContent).toBe("");
    await act(async () => {});
    expect(fake.calls.map((c) => c.cmd)).toEqual(["get_session"]);
  });

  it("keeps the spinner when get_session fails", async () => {
    const fake = installFakeTransport();
    const { container } = render(<App />);
    await act(async () => fake.reject("get_session", { code: "other", message: "non" }));
    expect(container.querySelector(".boot")).not.toBeNull();
    expect(fake.calls).toHaveLength(1);
  });

  it("shows the sign-in screen for a signed-out session, the drive browser for a signed-in one", async () => {
    const out = installFakeTransport();
    const first = render(<App />);
    await act(async () => out.resolve("get_session", session({ username: "a@b.fr" })));
    expect(screen.getByRole("heading", { name: login.heading })).toBeTruthy();
    expect(screen.queryByTestId("main-view")).toBeNull();
    first.unmount();

    const inn = installFakeTransport();
    render(<App />);
    await act(async () => inn.resolve("get_session", session({ connected: true, username: "a@b.fr" })));
    expect(screen.getByTestId("main-view")).toBeTruthy();
    expect(screen.queryByRole("heading", { name: login.heading })).toBeNull();
  });

  it("replaces the record with onSession, and signing out keeps the e-mail without a command", async () => {
    const fake = installFakeTransport();
    render(<App />);
    await act(async () => fake.resolve("get_session", session({ connected: true, username: "marie.curie@exemple.fr" })));
    fireEvent.click(screen.getByText("session"));
    expect(screen.getByTestId("main-user").textContent).toBe("autre@exemple.fr");

    fireEvent.click(screen.getByText("sortir"));
    expect(screen.queryByTestId("main-view")).toBeNull();
    expect((screen.getByLabelText(login.emailLabel) as HTMLInputElement).value).toBe("autre@exemple.fr");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["get_session"]);
  });
});
