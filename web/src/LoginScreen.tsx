import { useRef, useState, type FormEvent } from "react";
import { backend, errorText, hasCode, openUrl, type SessionInfo } from "./bridge";
import { BrandMark, BrandWord } from "./Brand";
import { login as T } from "./texts";

type Mode = "token" | "browser";

// Something, "@", something, ".", something, on one line, anywhere in the text.
const EMAIL_SHAPE = /.+@.+\..+/;

export type LoginScreenProps = {
  session: SessionInfo;
  onConnected: (session: SessionInfo) => void;
};

export function LoginScreen({ session, onConnected }: LoginScreenProps) {
  const [mode, setMode] = useState<Mode>("token");
  const [email, setEmail] = useState(session.username ?? "");
  // The keyboard starts in the first field left to fill (the e-mail is kept after a sign-out),
  // not on the page's body.
  const [emailKnown] = useState(email !== "");
  const [token, setToken] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // The guard itself: two presses within one frame both run before `busy` re-renders the buttons.
  const pending = useRef(false);
  const emailInput = useRef<HTMLInputElement>(null);

  const appLink = `${session.appUrl}/app`;

  async function signIn(send: () => Promise<SessionInfo>, message: (e: unknown) => string) {
    pending.current = true;
    setError("");
    setBusy(true);
    try {
      onConnected(await send());
    } catch (e) {
      setError(message(e));
    } finally {
      pending.current = false;
      setBusy(false);
    }
  }

  function submitToken(event: FormEvent) {
    event.preventDefault();
    if (pending.current) return;
    // The view's own check of the e-mail input would answer in the system's language: the form
    // leaves the check to this one, which refuses what that check refuses too.
    if (!EMAIL_SHAPE.test(email.trim()) || emailInput.current?.validity.typeMismatch) {
      setError(T.invalidEmail);
      return;
    }
    if (token.trim() === "") {
      setError(T.missingToken);
      return;
    }
    // Sent as typed: the command trims both.
    void signIn(
      () => backend.connectWithToken(email, token),
      (e) => (hasCode(e, "unauthorized") ? T.refusedToken : errorText(e)),
    );
  }

  function browserSignIn() {
    if (pending.current) return;
    void signIn(backend.connectWithBrowser, errorText);
  }

  function switchMode() {
    setMode((m) => (m === "token" ? "browser" : "token"));
    setError("");
  }

  const alert = error ? (
    <div className="alert alert-error" role="alert">
      <span>{error}</span>
    </div>
  ) : null;

  return (
    <div className="login">
      <div className="login-left">
        <div className="login-brand">
          <BrandMark />
          <BrandWord />
        </div>

        <div className="login-body">
          <h1>{T.heading}</h1>
          <p className="login-sub">{mode === "token" ? T.subToken : T.subBrowser}</p>

          <div className="login-providers">
            <button type="button" className="btn btn-outline" disabled={busy} onClick={browserSignIn}>
              <span className="logo-google" aria-hidden="true" />
              {T.google}
            </button>
            <div className="login-providers-row">
              <button type="button" className="btn btn-outline" disabled={busy} onClick={browserSignIn}>
                {T.apple}
              </button>
              <button type="button" className="btn btn-outline" disabled={busy} onClick={browserSignIn}>
                <span className="logo-microsoft" aria-hidden="true">
                  <i />
                  <i />
                  <i />
                  <i />
                </span>
                {T.microsoft}
              </button>
            </div>
          </div>

          <div className="divider">{T.divider}</div>

          {mode === "token" ? (
            <form className="login-form" noValidate onSubmit={submitToken}>
              <label className="field">
                <span>{T.emailLabel}</span>
                <input
                  ref={emailInput}
                  className="input"
                  type="email"
                  autoComplete="email"
                  autoFocus={!emailKnown}
                  placeholder={T.emailPlaceholder}
                  value={email}
                  onChange={(e) => {
                    setEmail(e.target.value);
                    setError("");
                  }}
                />
              </label>
              <div className="field">
                <div className="field-head">
                  <label className="field-label" htmlFor="login-token">
                    {T.tokenLabel}
                  </label>
                  <button type="button" className="btn-link" onClick={() => openUrl(appLink)}>
                    {T.whereToFind}
                  </button>
                </div>
                <div className="secret">
                  <input
                    id="login-token"
                    className="input"
                    type={shown ? "text" : "password"}
                    autoComplete="off"
                    autoFocus={emailKnown}
                    spellCheck={false}
                    placeholder={T.tokenPlaceholder}
                    value={token}
                    onChange={(e) => {
                      setToken(e.target.value);
                      setError("");
                    }}
                  />
                  <button type="button" onClick={() => setShown((s) => !s)}>
                    {shown ? T.hide : T.show}
                  </button>
                </div>
              </div>
              {alert}
              <button type="submit" className="btn btn-primary btn-lg btn-block" disabled={busy}>
                {busy ? <span className="spinner spinner-light" /> : T.submit}
              </button>
            </form>
          ) : (
            <div className="login-form">
              <div className="alert alert-primary">
                <span>{T.browserInfoGlyph}</span>
                <span>{T.browserInfo}</span>
              </div>
              {alert}
              <button type="button" className="btn btn-primary btn-lg btn-block" disabled={busy} onClick={browserSignIn}>
                {busy ? (
                  <>
                    <span className="spinner spinner-light" />
                    {T.browserWaiting}
                  </>
                ) : (
                  T.browserButton
                )}
              </button>
            </div>
          )}

          <button type="button" className="btn btn-ghost btn-block" style={{ marginTop: 14 }} onClick={switchMode}>
            {mode === "token" ? T.switchToBrowser : T.switchToToken}
          </button>
        </div>

        <div className="login-foot">
          <span>
            {T.footToken}{" "}
            <button type="button" className="btn-link" onClick={() => openUrl(appLink)}>
              {T.footLink}
            </button>
          </span>
          <span>{T.footSecure}</span>
        </div>
      </div>

      <div className="login-right">
        <div className="login-right-tag">{T.rightTag}</div>
        <div>
          <h2>{T.rightHeading}</h2>
          <p>{T.rightText}</p>
          <div className="login-figure">
            <span>{T.rightFigure}</span>
          </div>
        </div>
        <div className="login-right-foot">
          {T.rightFoot.map((item) => (
            <span key={item}>{item}</span>
          ))}
        </div>
      </div>
    </div>
  );
}
