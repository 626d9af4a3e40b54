import { useCallback, useEffect, useState } from "react";
import { backend, type SessionInfo } from "./bridge";
import { LoginScreen } from "./LoginScreen";
import { MainView } from "./MainView";

/**
 * The root: a spinner until the session is known, then the sign-in screen or the drive browser
 * by the session's `connected`. The page holds exactly one session record, here.
 */
export default function App() {
  const [session, setSession] = useState<SessionInfo | null>(null);

  useEffect(() => {
    let mounted = true;
    // No retry and no message: without an answer the spinner stays.
    backend.getSession().then(
      (s) => {
        if (mounted) setSession(s);
      },
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);

  // Signing out is local: the sign-in screen that follows keeps the e-mail and the addresses.
  const onSignedOut = useCallback(() => {
    setSession((s) => (s ? { ...s, connected: false } : s));
  }, []);

  if (!session) {
    return (
      <div className="boot">
        <span className="spinner" />
      </div>
    );
  }
  if (session.connected) {
    return <MainView session={session} onSession={setSession} onSignedOut={onSignedOut} />;
  }
  return <LoginScreen session={session} onConnected={setSession} />;
}
