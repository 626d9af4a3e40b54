/* Helpers for component tests: a session record and a fresh fake transport per test. */

import { act } from "@testing-library/react";
import { onTestFinished } from "vitest";
import { setTransport, type SessionInfo } from "../bridge";
import { FakeTransport } from "./fakeTransport";

export function session(overrides: Partial<SessionInfo> = {}): SessionInfo {
  return {
    connected: false,
    username: null,
    org: null,
    webdavUrl: "https://drive.example.test/dav",
    appUrl: "https://app.example.test",
    deviceName: "Poste de test",
    syncRoot: null,
    syncZone: null,
    notifications: true,
    ...overrides,
  };
}

/**
 * Installs a new fake transport in the bridge for the current test and puts the previous one
 * back afterwards. Call it inside the test or its beforeEach.
 */
export function installFakeTransport(options: { deferListen?: boolean } = {}): FakeTransport {
  const fake = new FakeTransport(options);
  const previous = setTransport(fake);
  onTestFinished(() => {
    setTransport(previous);
  });
  return fake;
}

/**
 * Waits for the page's next frame, in which the sync feed draws the events that arrived since
 * the last one.
 */
export function nextFrame(): Promise<void> {
  return act(() => new Promise<void>((done) => requestAnimationFrame(() => done())));
}
