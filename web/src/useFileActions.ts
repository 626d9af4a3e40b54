/*
 * The drive browser's actions on entries: open, download, delete, rename, new folder, upload.
 * Each reports its outcome in a toast; an "unauthorized" failure hands the page back to the
 * sign-in screen instead (through `signOutOn`).
 */

import { useRef, useState } from "react";
import type { RemoteEntry } from "./bridge";
import { backend, chooseFiles, confirmAction, errorText, hasCode } from "./bridge";
import { childPath } from "./browsing";
import { actions as t } from "./texts";

export type Dialog = { kind: "newFolder"; parent: string } | { kind: "rename"; entry: RemoteEntry } | null;

export type FileActionsDeps = {
  /** The folder shown now ("/" at home), or null on the other pages. */
  currentFolder: () => string | null;
  push: (message: string, kind?: "info" | "error") => void;
  /** Signs out when `e` is an "unauthorized" command error; true when it did. */
  signOutOn: (e: unknown) => boolean;
  /** Lists `folder` again, the folder that was current when the action began. */
  refresh: (folder: string | null) => void;
  /** Clears the inspected entry (closes the drawer). */
  closeDrawer: () => void;
  /** Navigates into a folder. */
  openFolder: (path: string) => void;
  /** Told when an entry is deleted, before its folder is listed again. */
  deleted?: (entry: RemoteEntry) => void;
};

export function useFileActions(deps: FileActionsDeps) {
  const [busyPath, setBusyPath] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  // The latest callbacks, so that an action that ends after a re-render uses current ones.
  const d = useRef(deps);
  d.current = deps;

  const fail = (e: unknown, entry?: RemoteEntry) => {
    if (d.current.signOutOn(e)) return;
    if (entry && hasCode(e, "not_found")) d.current.push(t.notFound(entry.name), "error");
    else d.current.push(errorText(e), "error");
  };

  // One busy path for all wrapped actions: a second one takes it over, and the first to end
  // clears it.
  const wrapped = async (entry: RemoteEntry, action: () => Promise<void>) => {
    setBusyPath(entry.path);
    try {
      await action();
    } catch (e) {
      fail(e, entry);
    } finally {
      setBusyPath(null);
    }
  };

  const open = (entry: RemoteEntry) => {
    if (entry.isDir) {
      d.current.openFolder(entry.path);
      return;
    }
    void wrapped(entry, async () => {
      await backend.openFile(entry.path);
    });
  };

  const download = (entry: RemoteEntry) =>
    wrapped(entry, async () => {
      const local = await backend.downloadFile(entry.path);
      d.current.push(t.downloaded(entry.name, local));
    });

  const remove = async (entry: RemoteEntry) => {
    const folder = d.current.currentFolder();
    const message = entry.isDir ? t.confirmFolder(entry.name) : t.confirmFile(entry.name);
    let yes: boolean;
    try {
      yes = await confirmAction(message, t.confirmTitle);
    } catch (e) {
      fail(e);
      return;
    }
    if (!yes) return;
    await wrapped(entry, async () => {
      await backend.deleteEntry(entry.path);
      d.current.push(t.deleted(entry.name));
      d.current.deleted?.(entry);
      d.current.closeDrawer();
      d.current.refresh(folder);
    });
  };

  const rename = async (entry: RemoteEntry, name: string) => {
    const folder = d.current.currentFolder();
    setDialog(null);
    const trimmed = name.trim();
    if (trimmed === "" || trimmed === entry.name) return;
    await wrapped(entry, async () => {
      await backend.renameEntry(entry.path, `${entry.path.slice(0, entry.path.lastIndexOf("/"))}/${trimmed}`);
      d.current.push(t.renamed(trimmed));
      d.current.closeDrawer();
      d.current.refresh(folder);
    });
  };

  const createFolder = async (parent: string, name: string) => {
    const folder = d.current.currentFolder();
    setDialog(null);
    try {
      await backend.createFolder(childPath(parent, name));
      d.current.push(t.created(name));
      d.current.refresh(folder);
    } catch (e) {
      fail(e);
    }
  };

  const upload = async () => {
    // The folder is captured now: the files go there even if the user moves on meanwhile.
    const folder = d.current.currentFolder();
    if (folder === null || folder === "/") return;
    let files: string[];
    try {
      files = await chooseFiles(t.uploadTitle);
    } catch (e) {
      fail(e);
      return;
    }
    if (files.length === 0) return;
    try {
      for (const file of files) await backend.uploadFile(folder, file);
    } catch (e) {
      fail(e);
      return;
    }
    d.current.push(files.length > 1 ? t.uploadedMany(files.length) : t.uploadedOne);
    d.current.refresh(folder);
  };

  return {
    busyPath,
    dialog,
    open,
    download: (entry: RemoteEntry) => void download(entry),
    remove: (entry: RemoteEntry) => void remove(entry),
    askRename: (entry: RemoteEntry) => setDialog({ kind: "rename", entry }),
    askNewFolder: (parent: string) => setDialog({ kind: "newFolder", parent }),
    closeDialog: () => setDialog(null),
    rename: (entry: RemoteEntry, name: string) => void rename(entry, name),
    createFolder: (parent: string, name: string) => void createFolder(parent, name),
    upload: () => void upload(),
  };
}

export type FileActions = ReturnType<typeof useFileActions>;
