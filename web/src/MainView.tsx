import type { SessionInfo } from "./bridge";
import { BrandMark, BrandWord } from "./Brand";

export type MainViewProps = {
  session: SessionInfo;
  /** Replaces the page's session record (commands that answer with a SessionInfo). */
  onSession: (session: SessionInfo) => void;
  /** Back to the sign-in screen, keeping the e-mail and the addresses. */
  onSignedOut: () => void;
};

/** The drive browser. */
export function MainView(_props: MainViewProps) {
  return (
    <div className="app">
      <aside className="sidebar">
        <div className="sidebar-brand">
          <BrandMark />
          <BrandWord />
        </div>
      </aside>
      <div className="main" />
    </div>
  );
}
