// Runs before every test file: unmounts what a test rendered, so tests stay independent.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
});
