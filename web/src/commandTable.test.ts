import { describe, expect, it } from "vitest";
import type { ArgKind } from "./bridge";
import { commandArgs } from "./bridge";

// The agent's command sources, read from the repository as they stand.
const sources = import.meta.glob<string>("../../src/commands/*.cpp", { query: "?raw", import: "default", eager: true });
const DISPATCH = "../../src/commands/dispatch.cpp";

type Table = Record<string, Record<string, ArgKind>>;

const READERS: Record<string, ArgKind> = { string: "string", boolean: "boolean", optional_boolean: "boolean|null" };

/** The body of the function `name` defined in one of `files` (its braces matched), or undefined. */
function bodyOf(name: string, files: Record<string, string>): string | undefined {
  const head = new RegExp(`\\b${name}\\s*\\([^)]*\\)\\s*\\{`);
  for (const text of Object.values(files)) {
    const found = head.exec(text);
    if (!found) continue;
    let depth = 0;
    for (let i = found.index + found[0].length - 1; i < text.length; i++) {
      if (text[i] === "{") depth++;
      else if (text[i] === "}" && --depth === 0) return text.slice(found.index, i + 1);
    }
  }
  return undefined;
}

/**
 * The agent's commands: the names of the dispatcher's table, each with the arguments that its
 * function reads through the argument reader (`args.string("path")`, …).
 */
function nativeTable(files: Record<string, string>): Table {
  const table: Table = {};
  const entry = /\{\{"(\w+)",\s*RunsOn::\w+\},\s*(?:&(\w+)|nullptr)(?:,\s*&(\w+))?\s*\}/g;
  for (const [, name, body, deferred] of files[DISPATCH].matchAll(entry)) {
    const fn = body ?? deferred;
    const text = fn === undefined ? undefined : bodyOf(fn, files);
    if (text === undefined) throw new Error(`${name}: no function ${fn}`);
    const args: Record<string, ArgKind> = {};
    for (const [, reader, key] of text.matchAll(/\bargs\.(\w+)\("(\w+)"\)/g)) {
      if (!(reader in READERS)) throw new Error(`${name}: unknown reader args.${reader}`);
      args[key] = READERS[reader];
    }
    table[name] = args;
  }
  return table;
}

/** The (command, key) pairs of the dispatcher's checks of text arguments. */
function textRules(files: Record<string, string>): [string, string][] {
  const block = /kTextRules\[\]\s*=\s*\{([\s\S]*?)\n\};/.exec(files[DISPATCH]);
  if (!block) throw new Error("no kTextRules table");
  return [...block[1].matchAll(/\{"(\w+)",\s*"(\w+)"/g)].map(([, command, key]) => [command, key]);
}

describe("the page's commands and the agent's table", () => {
  const native = nativeTable(sources);

  it("reads the agent's table", () => {
    // A table read as empty would compare equal to nothing and prove nothing.
    expect(Object.keys(native).length).toBeGreaterThan(0);
    expect(native.list_dir).toEqual({ path: "string" });
  });

  it("names the same commands with the same arguments on both sides", () => {
    expect(Object.keys(commandArgs).sort()).toEqual(Object.keys(native).sort());
    expect(commandArgs).toEqual(native);
  });

  it("checks only text arguments that the page sends as texts", () => {
    const page: Table = commandArgs;
    const rules = textRules(sources);
    expect(rules.length).toBeGreaterThan(0);
    for (const [command, key] of rules) expect([command, key, page[command]?.[key]]).toEqual([command, key, "string"]);
  });

  it.each<[string, (files: Record<string, string>) => Record<string, string>]>([
    ["a command renamed in the table", (f) => ({ ...f, [DISPATCH]: f[DISPATCH].replace('{{"list_dir"', '{{"list_folder"') })],
    [
      "an argument renamed in a command",
      (f) => mapFiles(f, (text) => text.replace('args.string("localPath")', 'args.string("local_path")')),
    ],
    [
      "an argument read as another kind",
      (f) => mapFiles(f, (text) => text.replace('args.boolean("enabled")', 'args.string("enabled")')),
    ],
  ])("tells %s", (_, change) => {
    const changed = change(sources);
    expect(changed).not.toEqual(sources);
    expect(nativeTable(changed)).not.toEqual(commandArgs);
  });
});

function mapFiles(files: Record<string, string>, fn: (text: string) => string): Record<string, string> {
  return Object.fromEntries(Object.entries(files).map(([path, text]) => [path, fn(text)]));
}
