import { useEffect, useId, useRef, useState } from "react";
import type { DownloadEvent, SessionInfo, Update, Zone } from "./bridge";
import { appVersion, autostart, backend, chooseFolder, confirmZoneChange, errorText, updater } from "./bridge";
import { settings as t } from "./texts";

export type SettingsPageProps = {
  session: SessionInfo;
  onSession: (s: SessionInfo) => void;
  onSignedOut: () => void;
  onBack: () => void;
  /** Tells the drive browser that a write right changed, so that its own zone list follows. */
  onZonesChanged?: () => void;
};

/** Launch at login: unknown until the first answer (and for good when the query fails). */
export function useAutostart() {
  const [enabled, setEnabled] = useState<boolean | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const live = useLive();
  useEffect(() => {
    autostart.isEnabled().then(
      (on) => live.current && setEnabled(on === true),
      () => {},
    );
  }, [live]);
  const toggle = async () => {
    if (enabled === undefined || busy) return;
    setBusy(true);
    try {
      if (enabled) {
        await autostart.disable();
        if (live.current) setEnabled(false);
      } else {
        await autostart.enable();
        if (live.current) setEnabled(true);
      }
    } catch {
      // The badge keeps showing the state as it was.
    } finally {
      if (live.current) setBusy(false);
    }
  };
  return { enabled, busy, toggle };
}

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "available"; update: Update }
  | { kind: "installing"; progress: number | null }
  | { kind: "installed" }
  | { kind: "error"; message: string };

/** The whole percentage of `received` out of `total`, halves going up; null without a length. */
export function downloadPercent(received: number, total: number): number | null {
  return total > 0 ? Math.round((received / total) * 100) : null;
}

function failureMessage(e: unknown): string {
  return e instanceof Error ? e.message : errorText(e);
}

export function useUpdater() {
  const [version, setVersion] = useState("");
  const [state, setState] = useState<UpdateState>({ kind: "idle" });
  const live = useLive();
  // An install goes on when the page is left; its state changes are then simply not shown.
  const show = (s: UpdateState) => live.current && setState(s);
  useEffect(() => {
    appVersion().then(
      (v) => live.current && setVersion(String(v)),
      () => {},
    );
  }, [live]);
  const check = async () => {
    show({ kind: "checking" });
    try {
      const update = await updater.check();
      show(update ? { kind: "available", update } : { kind: "current" });
    } catch (e) {
      show({ kind: "error", message: failureMessage(e) });
    }
  };
  const install = async (update: Update) => {
    show({ kind: "installing", progress: null });
    let total = 0;
    let received = 0;
    const onEvent = (e: DownloadEvent) => {
      if (e.event === "Started") total = e.data?.contentLength ?? 0;
      else if (e.event === "Progress") {
        received += e.data.chunkLength;
        show({ kind: "installing", progress: downloadPercent(received, total) });
      } else if (e.event === "Finished") show({ kind: "installed" });
    };
    try {
      await updater.downloadAndInstall(update.rid, onEvent);
      await updater.restart();
    } catch (e) {
      show({ kind: "error", message: failureMessage(e) });
    }
  };
  return { version, state, check, install };
}

/** A flag that is true while the component is mounted. */
function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

export function SettingsPage({ session, onSession, onSignedOut, onBack, onZonesChanged }: SettingsPageProps) {
  const [webdav, setWebdav] = useState(session.webdavUrl);
  const [app, setApp] = useState(session.appUrl);
  const [zones, setZones] = useState<Zone[]>([]);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const auto = useAutostart();
  const upd = useUpdater();
  const live = useLive();

  const listZones = async () => {
    try {
      const list = await backend.listZones();
      if (live.current) setZones(list);
    } catch {
      if (live.current) setZones([]);
    }
  };
  useEffect(() => {
    void listZones();
    // Listed when the page opens; again only after a write-right change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // One action at a time; its failure shows in the alert, "unauthorized" included.
  const guarded = async (steps: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await steps();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const signOut = () =>
    guarded(async () => {
      await backend.disconnect();
      onSignedOut();
    });
  const chooseZone = (path: string) => {
    if (path === "") return;
    void guarded(async () => {
      // Another zone with a folder that already holds files would publish them there: asked
      // first (the agent shows the box only when the folder holds something). Cancel keeps the
      // zone as it was; the list shows it again, since the session did not change.
      const root = session.syncRoot;
      if (root && path !== session.syncZone) {
        const name = zones.find((z) => z.path === path)?.name ?? path;
        if (!(await confirmZoneChange(t.zoneChangeMessage(root, name), t.zoneChangeTitle))) return;
      }
      onSession(await backend.setSyncZone(path));
    });
  };
  const chooseRoot = () =>
    guarded(async () => {
      const path = await chooseFolder(t.folderDialogTitle, session.syncRoot);
      if (path === undefined) return;
      onSession(await backend.setSyncRoot(path));
    });
  const reveal = () => guarded(async () => void (await backend.revealSyncRoot()));
  const setWritable = (zone: Zone, writable: boolean | null) =>
    guarded(async () => {
      await backend.setZoneWritable(zone.path, writable);
      onZonesChanged?.();
      await listZones();
    });
  const toggleNotifications = () =>
    guarded(async () => onSession(await backend.setNotifications(!session.notifications)));
  // The zone list changes the synced zone only on a committed choice: a pick with the pointer,
  // or Enter. The arrows (and typed letters) only look through it: the value they reach is held
  // here, shown, and dropped again by Escape or by leaving the list.
  const [pendingZone, setPendingZone] = useState<string | null>(null);
  // True while a key is being handled: a change that comes then is the keyboard's browsing (the
  // web view changes a closed list's value inside the key's own handling, and a pick in the open
  // list comes later, on its own).
  const keyed = useRef(false);
  const zoneKey = (e: React.KeyboardEvent<HTMLSelectElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      if (pendingZone === null) return;
      const path = pendingZone;
      setPendingZone(null);
      chooseZone(path);
      return;
    }
    if (e.key === "Escape") {
      if (pendingZone !== null) {
        e.preventDefault();
        e.stopPropagation();
        setPendingZone(null);
      }
      return;
    }
    keyed.current = true;
    setTimeout(() => {
      keyed.current = false;
    }, 0);
  };
  const zoneChange = (path: string) => {
    if (keyed.current) {
      setPendingZone(path === selected ? null : path);
      return;
    }
    setPendingZone(null);
    chooseZone(path);
  };
  const zoneLabel = useId();
  const zoneHint = useId();

  const hostsChanged = webdav.trim() !== session.webdavUrl || app.trim() !== session.appUrl;
  const saveHosts = () => guarded(async () => onSession(await backend.setHosts(webdav.trim(), app.trim())));

  // The stored zone may be missing from the list: the select then shows the empty choice.
  const selected = session.syncZone !== null && zones.some((z) => z.path === session.syncZone) ? session.syncZone : "";

  return (
    <div className="settings">
      <div className="page-head">
        <h1>{t.title}</h1>
        <button type="button" className="crumbs" onClick={onBack}>
          {t.back}
        </button>
      </div>
      {error !== "" && <div className="alert alert-error settings-error">{error}</div>}

      <section className="card card-pad">
        <h2>{t.accountTitle}</h2>
        <p className="card-hint">{t.accountHint}</p>
        <Row k={t.user}>{session.username ?? t.none}</Row>
        {session.org ? <Row k={t.org}>{session.org}</Row> : null}
        <Row k={t.device}>{session.deviceName}</Row>
        <Row k={t.revoke}>
          <button type="button" className="btn btn-destructive" disabled={busy} onClick={() => void signOut()}>
            {t.signOut}
          </button>
        </Row>
      </section>

      <section className="card card-pad">
        <h2>{t.syncTitle}</h2>
        <p className="card-hint">{t.syncHint}</p>
        <Row k={t.zone} keyId={zoneLabel} className="zone-row">
          {zones.length === 0 ? (
            (session.syncZone ?? t.noZone)
          ) : (
            <select
              className="input settings-select"
              aria-labelledby={zoneLabel}
              aria-describedby={pendingZone !== null ? zoneHint : undefined}
              disabled={busy}
              value={pendingZone ?? selected}
              onKeyDown={zoneKey}
              onChange={(e) => zoneChange(e.target.value)}
              onBlur={() => setPendingZone(null)}
            >
              <option value="" disabled>
                {t.chooseZone}
              </option>
              {zones.map((z) => (
                <option key={z.path} value={z.path}>
                  {z.name}
                </option>
              ))}
            </select>
          )}
          {pendingZone !== null && (
            <span className="zone-pending" id={zoneHint}>
              {t.zonePending}
            </span>
          )}
        </Row>
        <Row k={t.localFolder} title={session.syncRoot ?? undefined}>
          {session.syncRoot ?? t.noFolder}
        </Row>
        <Row k="">
          <span className="settings-buttons">
            <button type="button" className="btn btn-outline" disabled={busy} onClick={() => void chooseRoot()}>
              {t.choose}
            </button>
            <button
              type="button"
              className="btn btn-outline"
              disabled={busy || !session.syncRoot}
              onClick={() => void reveal()}
            >
              {t.open}
            </button>
          </span>
        </Row>
      </section>

      {zones.length > 0 && (
        <section className="card card-pad">
          <h2>{t.rightsTitle}</h2>
          <p className="card-hint">
            {t.rightsHint[0]}
            <code>{t.rightsHint[1]}</code>
            {t.rightsHint[2]}
            <code>{t.rightsHint[3]}</code>
            {t.rightsHint[4]}
            <strong>{t.rightsHint[5]}</strong>
            {t.rightsHint[6]}
            <code>{t.rightsHint[7]}</code>
            {t.rightsHint[8]}
          </p>
          {zones.map((z) => (
            <ZoneRights key={z.path} zone={z} busy={busy} onSet={(w) => void setWritable(z, w)} />
          ))}
          <div className="alert alert-primary rights-note">
            <span>{t.noteGlyph}</span>
            <div>
              <strong>{t.noteBold}</strong>
              {t.noteText} <code>{t.noteCode}</code>
              {t.noteEnd}
            </div>
          </div>
        </section>
      )}

      <section className="card card-pad">
        <h2>{t.appTitle}</h2>
        <p className="card-hint">{t.appHint}</p>
        <Row k={t.version}>{upd.version || t.none}</Row>
        {auto.enabled !== undefined && (
          <Row k={t.autostart}>
            <span className="settings-toggle">
              <OnOff on={auto.enabled} />
              <button type="button" className="btn btn-outline" disabled={auto.busy} onClick={() => void auto.toggle()}>
                {auto.enabled ? t.disable : t.enable}
              </button>
            </span>
          </Row>
        )}
        <Row k={t.notify}>
          <span className="settings-toggle">
            <OnOff on={session.notifications} />
            <button type="button" className="btn btn-outline" disabled={busy} onClick={() => void toggleNotifications()}>
              {session.notifications ? t.disable : t.enable}
            </button>
          </span>
        </Row>
        <p className="card-hint notify-hint">{t.notifyHint}</p>
        <Row k={t.updates}>
          <UpdateRow state={upd.state} onCheck={() => void upd.check()} onInstall={(u) => void upd.install(u)} />
        </Row>
      </section>

      <section className="card card-pad">
        <h2>{t.serversTitle}</h2>
        <p className="card-hint">{t.serversHint}</p>
        <label className="field hosts-first">
          <span>{t.webdavHost}</span>
          <input className="input" spellCheck={false} value={webdav} onChange={(e) => setWebdav(e.target.value)} />
        </label>
        <label className="field">
          <span>{t.appHost}</span>
          <input className="input" spellCheck={false} value={app} onChange={(e) => setApp(e.target.value)} />
        </label>
        <Row k="" className="hosts-save">
          <button type="button" className="btn btn-outline" disabled={busy || !hostsChanged} onClick={() => void saveHosts()}>
            {t.save}
          </button>
        </Row>
      </section>
    </div>
  );
}

type RowProps = { k: string; keyId?: string; title?: string; className?: string; children: React.ReactNode };

function Row({ k, keyId, title, className, children }: RowProps) {
  return (
    <div className={className ? `row ${className}` : "row"}>
      <span className="row-key" id={keyId}>
        {k}
      </span>
      <span className="row-val" title={title}>
        {children}
      </span>
    </div>
  );
}

function OnOff({ on }: { on: boolean }) {
  return on ? <span className="badge badge-success">{t.enabled}</span> : <span className="badge">{t.disabled}</span>;
}

function ZoneRights({ zone, busy, onSet }: { zone: Zone; busy: boolean; onSet: (w: boolean | null) => void }) {
  let badge;
  if (zone.writable && zone.forced) badge = <span className="badge badge-primary">{t.forcedWrite}</span>;
  else if (zone.writable) badge = <span className="badge badge-success">{t.write}</span>;
  else if (zone.forced) badge = <span className="badge badge-primary">{t.forcedReadOnly}</span>;
  else badge = <span className="badge">{t.readOnly}</span>;
  const [label, value] = zone.forced
    ? [t.followServer, null]
    : zone.writable
      ? [t.markReadOnly, false]
      : [t.forceWrite, true];
  return (
    <div className="rights-block" data-zone={zone.path}>
      <div className="rights-line">
        <span className="rights-name">{zone.name}</span>
        <span className="rights-controls">
          {badge}
          <button type="button" className="btn btn-outline" disabled={busy} onClick={() => onSet(value)}>
            {label}
          </button>
        </span>
      </div>
      <div className="allow-header" title={t.allowTip}>
        {t.allowPrefix}
        {zone.allow ?? t.noAllow}
      </div>
    </div>
  );
}

export function UpdateState({ state }: { state: UpdateState }) {
  switch (state.kind) {
    case "idle":
      return <span className="row-val">{t.neverChecked}</span>;
    case "checking":
      return (
        <span className="row-val">
          <span className="spinner" />
          {t.checking}
        </span>
      );
    case "current":
      return <span className="badge badge-success">{t.current}</span>;
    case "available":
      return <span className="badge badge-primary">{t.available(state.update.version)}</span>;
    case "installing":
      return (
        <span className="row-val">
          {state.progress === null ? (
            <>
              <span className="spinner" />
              {t.downloading}
            </>
          ) : (
            t.percent(state.progress)
          )}
        </span>
      );
    case "installed":
      return <span className="badge badge-success">{t.installed}</span>;
    case "error":
      return (
        <span className="badge badge-destructive" title={state.message}>
          {t.failed}
        </span>
      );
  }
}

function UpdateRow({ state, onCheck, onInstall }: { state: UpdateState; onCheck: () => void; onInstall: (u: Update) => void }) {
  return (
    <span className="update-row">
      <UpdateState state={state} />
      {state.kind === "available" ? (
        <button type="button" className="btn btn-primary" onClick={() => onInstall(state.update)}>
          {t.install}
        </button>
      ) : (
        <button
          type="button"
          className="btn btn-outline"
          disabled={state.kind === "checking" || state.kind === "installing"}
          onClick={onCheck}
        >
          {t.check}
        </button>
      )}
    </span>
  );
}
