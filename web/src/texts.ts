/*
 * Every text that the page shows, in one place, so that the components and their tests use the
 * same strings. One exported object per screen or component, in the order of the page; a
 * function where a text carries a value.
 *
 * Spaces: every blank is a plain space unless it is written "\u00a0" (a no-break space).
 * Special characters are written as themselves (…, →, «, »).
 */

// ---- frame: brand, start, toasts --------------------------------------------------------------

export const brand = {
  product: "Tolvrane Drive",
  wordLight: "Tolv",
  wordBold: "RANE",
} as const;

export const toasts = {
  glyphError: "⚠",
  glyphInfo: "✓",
  close: "✕",
} as const;

// ---- sign-in screen ---------------------------------------------------------------------------

export const login = {
  heading: "Bon retour",
  subToken: "Connectez votre drive avec le jeton généré dans Tolvrane.",
  subBrowser: "Connectez-vous à votre espace Tolvrane.",
  google: "Continuer avec Google",
  apple: "Apple",
  microsoft: "Microsoft",
  divider: "OU",
  emailLabel: "Adresse e-mail",
  emailPlaceholder: "prenom.nom@entreprise.fr",
  tokenLabel: "Jeton de montage",
  whereToFind: "Où le trouver\u00a0?",
  tokenPlaceholder: "••••••••••••••••",
  show: "Afficher",
  hide: "Masquer",
  submit: "Connecter mon drive",
  switchToBrowser: "Se connecter avec mon compte Tolvrane",
  switchToToken: "Utiliser un jeton de montage",
  browserInfoGlyph: "✦",
  browserInfo:
    "La connexion par compte Tolvrane ouvre votre navigateur, où vous vous authentifiez normalement (Google, Microsoft, lien magique…). L'application ne voit jamais votre mot de passe.",
  browserButton: "Se connecter avec Tolvrane",
  browserWaiting: "En attente du navigateur…",
  footToken: "Le jeton se génère dans Tolvrane\u00a0:",
  footLink: "Documents → Drive",
  footSecure: "🔒 Chiffré de bout en bout",
  invalidEmail: "Entrez une adresse e-mail valide.",
  missingToken: "Collez le jeton généré dans Tolvrane.",
  refusedToken: "E-mail ou jeton refusé. Vérifiez que le jeton n'a pas été révoqué.",
  rightTag: "Tolvrane Drive",
  rightHeading: "Partagez l'accès, jamais le fichier.",
  rightText:
    "Des liens révocables, une sauvegarde isolée et un classement automatique — vos documents restent chez vous.",
  rightFigure: "[ capture de l'app / drive ]",
  rightFoot: ["RGPD", "Certifié ISO 27001", "Hébergé en UE"],
} as const;

// ---- drive browser (MainView and its sidebar, top bar, status line) ---------------------------

// ---- file table, details drawer, name dialog --------------------------------------------------

// ---- file actions -----------------------------------------------------------------------------

// ---- home page, activity page -----------------------------------------------------------------

// ---- settings page ----------------------------------------------------------------------------

// ---- informational pages (connectors, pending features) ---------------------------------------
