import { openUrl } from "./bridge";
import type { Connector } from "./texts";
import { connectors as t, connectorTable } from "./texts";
import type { ConnectorState, Connectors } from "./useConnectors";

export function connectorKindLabel(kind: string): string {
  return kind === "api" ? t.kindApi : t.kindMcp;
}

type Actions = { connect: (id: string) => void; disconnect: (id: string) => void };

export type ConnectorsPageProps = Connectors & { appUrl: string };

export function ConnectorsPage({ appUrl, stateOf, connect, disconnect, connectedCount }: ConnectorsPageProps) {
  return (
    <>
      <div className="page-head">
        <div>
          <h1>{t.title}</h1>
          <div className="card-meta">{connectedCount === 0 ? t.noneConnected : t.connectedCount(connectedCount)}</div>
        </div>
      </div>
      <div className="connectors-page">
        <p className="connectors-intro">
          {t.introStart}
          <strong>{t.introBold}</strong>
          {t.introEnd}
        </p>
        <div className="alert alert-primary connectors-demo">
          <span>{t.demoGlyph}</span>
          <div>
            <strong>{t.demoBold}</strong>
            {t.demoText}
          </div>
        </div>
        <ConnectorSection
          title={t.appsTitle}
          hint={t.appsHint}
          list={connectorTable.filter((c) => c.kind === "api")}
          stateOf={stateOf}
          connect={connect}
          disconnect={disconnect}
        />
        <ConnectorSection
          title={t.mcpTitle}
          hint={t.mcpHint}
          list={connectorTable.filter((c) => c.kind === "mcp")}
          stateOf={stateOf}
          connect={connect}
          disconnect={disconnect}
        />
        <div className="alert connectors-foot">
          <span>{t.footGlyph}</span>
          <div>
            {t.footText}{" "}
            <button type="button" className="btn-link" onClick={() => openUrl(appUrl + "/app")}>
              {t.footLink}
            </button>
          </div>
        </div>
      </div>
    </>
  );
}

type SectionProps = Actions & { title: string; hint: string; list: Connector[]; stateOf: (id: string) => ConnectorState };

export function ConnectorSection({ title, hint, list, stateOf, connect, disconnect }: SectionProps) {
  return (
    <section className="connector-section">
      <div className="section-label">{title}</div>
      <p className="card-hint">{hint}</p>
      <div className="connector-grid">
        {list.map((c) => (
          <ConnectorCard
            key={c.id}
            connector={c}
            state={stateOf(c.id)}
            connect={() => connect(c.id)}
            disconnect={() => disconnect(c.id)}
          />
        ))}
      </div>
    </section>
  );
}

type CardProps = { connector: Connector; state: ConnectorState; connect: () => void; disconnect: () => void };

export function ConnectorCard({ connector: c, state, connect, disconnect }: CardProps) {
  const connected = state === "connected";
  let button;
  if (!c.available)
    button = (
      <button type="button" className="btn btn-outline btn-block" disabled>
        {t.soon}
      </button>
    );
  else if (connected)
    button = (
      <button type="button" className="btn btn-outline btn-block" onClick={disconnect}>
        {t.disconnect}
      </button>
    );
  else if (state === "connecting")
    button = (
      <button type="button" className="btn btn-primary btn-block" disabled>
        <span className="spinner spinner-light" />
        {t.connecting}
      </button>
    );
  else
    button = (
      <button type="button" className="btn btn-primary btn-block" onClick={connect}>
        {t.connect}
      </button>
    );
  return (
    <div className={connected ? "connector connected" : "connector"} data-connector={c.id}>
      <div className="connector-head">
        <span className="connector-glyph" style={{ color: c.ink }}>
          {c.glyph}
        </span>
        <div className="card-text">
          <div className="card-name">{c.name}</div>
          <div className="card-meta">{connectorKindLabel(c.kind)}</div>
        </div>
        {connected && <span className="badge badge-success">{t.connected}</span>}
      </div>
      <p className="connector-collects">{c.collects}</p>
      {button}
    </div>
  );
}
