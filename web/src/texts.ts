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

export const browser = {
  newFolderSidebar: "＋ Nouveau dossier",
  newFolderHere: "Créer un dossier ici",
  newFolderNotHere: "Ouvrez un espace dans lequel vous pouvez écrire",
  navHome: "Accueil",
  navHomeIcon: "⌂",
  groupZones: "Espaces",
  zoneIconWritable: "🗂",
  zoneIconReadOnly: "🔒",
  groupOrg: "Tolvrane",
  navAssistant: "Pendrix",
  navAssistantIcon: "✦",
  navConnectors: "Connecter vos comptes",
  navConnectorsIcon: "🔌",
  navLinks: "Liens actifs",
  navLinksIcon: "📋",
  navRequests: "Demandes",
  navRequestsIcon: "📨",
  groupComputer: "Ce poste",
  navActivity: "Activité",
  navActivityIcon: "🕑",
  navSettings: "Réglages",
  navSettingsIcon: "⚙",
  noLocalFolder: "Aucun dossier local",
  up: "⬆",
  down: "⬇",
  signOut: "Se déconnecter",
  searchGlyph: "⌕",
  searchHome: "Rechercher dans Tolvrane",
  searchFolder: "Filtrer ce dossier",
  sync: "Synchroniser",
  syncing: " Synchronisation…",
  syncDisabledTip: "Choisissez d'abord un dossier local dans les réglages",
  syncTip: "Synchroniser maintenant",
  crumbHome: "Accueil",
  crumbSep: "›",
  readOnlyBadge: "🔒 Lecture seule",
  back: "← Retour",
  upload: "＋ Déposer",
  newFolder: "Nouveau dossier",
  requestPublication: "📨 Demander la publication",
  chipAll: "Tout",
  chipFolders: "Dossiers",
  chipFiles: "Fichiers",
  loading: "Chargement…",
  // A listing that failed: its error where the entries would be, and a way to ask again.
  listingFailedGlyph: "⚠",
  retry: "Réessayer",
} as const;

/** The count line of a folder view: "2 dossiers · 1 fichier", or "Vide". */
export function countText(folders: number, files: number): string {
  const parts: string[] = [];
  if (folders > 0) parts.push(`${folders} dossier${folders > 1 ? "s" : ""}`);
  if (files > 0) parts.push(`${files} fichier${files > 1 ? "s" : ""}`);
  return parts.length ? parts.join(" · ") : "Vide";
}

export const status = {
  disabled: "Aucun dossier local",
  syncing: "Synchronisation…",
  failed: "Échec de la synchronisation",
  upToDate: "À jour",
  waiting: "En attente",
  joiner: " · ",
} as const;

// ---- file table, details drawer, name dialog ---------------------------------------------------

export const table = {
  name: "Nom",
  modified: "Modifié",
  size: "Taille",
  actions: "Actions",
  empty: "Aucun élément ne correspond.",
  none: "—",
  lock: "🔒",
  readOnly: "Lecture seule",
  details: "ⓘ",
  detailsTip: "Détails",
  download: "⤓",
  downloadTip: "Télécharger",
  rename: "✎",
  renameTip: "Renommer",
  remove: "🗑",
  removeTip: "Supprimer",
} as const;

export const drawer = {
  close: "✕",
  closeLabel: "Fermer",
  open: "Ouvrir",
  download: "Télécharger",
  share: "🔗 Partager",
  details: "Détails",
  type: "Type",
  folder: "Dossier",
  size: "Taille",
  modified: "Modifié",
  access: "Accès",
  readWrite: "Lecture et écriture",
  readOnly: "Lecture seule",
  location: "Emplacement",
  localCopy: "Copie locale",
  synced: "Synchronisée sur ce poste.",
  notSynced: "Pas encore synchronisée sur ce poste. « Ouvrir » en récupérera une copie.",
  versions: "Versions et sauvegarde",
  versionsGlyph: "✦",
  versionsText:
    "L'historique des versions et l'état de sauvegarde sont gérés par Tolvrane, et ne sont pas encore exposés au client desktop. ",
  versionsOpen: "Ouvrez Tolvrane",
  versionsEnd: " pour les consulter.",
} as const;

export const nameDialog = {
  cancel: "Annuler",
  // Names that would leave the folder or address it instead of naming an entry in it.
  invalid: "Ce nom n'est pas possible : il ne peut être ni « . » ni « .. », ni contenir « / » ou « \\ ».",
} as const;

// ---- file actions ------------------------------------------------------------------------------

export const actions = {
  newFolderTitle: "Nouveau dossier",
  newFolderLabel: "Nom du dossier",
  newFolderConfirm: "Créer",
  renameTitle: "Renommer",
  renameLabel: "Nouveau nom",
  renameConfirm: "Renommer",
  confirmTitle: "Confirmer la suppression",
  confirmFolder: (name: string) =>
    `Supprimer « ${name} » et tout ce qu'il contient ? Cette action retire le dossier du drive pour toute l'organisation.`,
  confirmFile: (name: string) => `Supprimer « ${name} » du drive ?`,
  notFound: (name: string) => `« ${name} » est référencé dans le drive, mais le serveur n'en a aucun contenu.`,
  downloaded: (name: string, path: string) => `« ${name} » téléchargé dans ${path}`,
  deleted: (name: string) => `« ${name} » supprimé.`,
  renamed: (name: string) => `Renommé en « ${name} ».`,
  created: (name: string) => `Dossier « ${name} » créé.`,
  uploadTitle: "Envoyer des fichiers",
  uploadedOne: "Fichier envoyé.",
  uploadedMany: (n: number) => `${n} fichiers envoyés.`,
} as const;

// ---- home and activity pages -------------------------------------------------------------------

export const home = {
  loading: "Chargement des espaces…",
  title: "Accueil",
  noticeGlyph: "✦",
  noticeBold: "Aucun espace synchronisé.",
  noticeText:
    " Choisissez celui que votre dossier local doit tenir en miroir — l'application ne le devine pas, les espaces portent le nom que votre organisation leur donne.",
  choose: "Choisir",
  legendTitle: "Comment se rangent vos documents",
  legendHint: "Chaque espace a ses propres règles d'écriture. L'application les lit sur le serveur, elle ne les devine pas.",
  legend: [
    ["🗂", "Votre espace", "Liberté totale : créer, modifier, supprimer."],
    ["🔒", "Espace imposé", "Vous ne pouvez pas y écrire directement. Un dépôt part en demande auprès du responsable, qui valide ou refuse."],
    ["🔄", "Espace synchronisé", "Un seul espace est tenu en miroir avec votre dossier local."],
  ] as const,
  emptyGlyph: "🗂",
  emptyBold: "Aucun espace",
  emptyText: "Le serveur ne sert aucun dossier à la racine du drive.",
  zones: "Espaces",
  listingFailedGlyph: "⚠",
  retry: "Réessayer",
  readWrite: "Lecture et écriture",
  readOnly: "Lecture seule · dépôt sur demande",
  synced: " · synchronisé",
} as const;

export const activity = {
  title: "Activité",
  noRootGlyph: "🗂",
  noRootBold: "Aucun dossier local",
  noRootText: "Choisissez un dossier dans les réglages pour lancer la synchronisation.",
  emptyGlyph: "🕑",
  emptyBold: "Rien à signaler",
  emptyText: "Les transferts et les suppressions apparaîtront ici au fil des passes.",
  joiner: " · ",
  // What the last pass left out: each item with its path and the reason it was left.
  leftOutTitle: "Laissés de côté",
  leftOutGlyph: "⚠",
  // After a folder's name: how many of its files stay on this computer only.
  leftOutFilesJoiner: " — ",
  leftOutFiles: (n: number) =>
    `${new Intl.NumberFormat("fr").format(n)} ${n > 1 ? "fichiers non envoyés" : "fichier non envoyé"}`,
  kinds: {
    downloaded: ["⬇", "Reçu du drive"],
    uploaded: ["⬆", "Envoyé au drive"],
    moved: ["→", "Renommé sur le drive — aucun octet renvoyé"],
    folder: ["📁", "Dossier créé"],
    removed: ["🗑", "Supprimé ici — retiré du drive ailleurs"],
    pushed: ["🗑", "Supprimé du drive — retiré ici"],
    conflict: ["⚠", "Conflit — copie locale mise de côté"],
  } as Record<string, readonly [string, string]>,
} as const;

// ---- settings page -----------------------------------------------------------------------------

export const settings = {
  title: "Réglages",
  back: "/ retour au drive",
  accountTitle: "Compte",
  accountHint: "Le jeton de montage est conservé dans le trousseau du système, jamais en clair sur le disque.",
  user: "Utilisateur",
  org: "Organisation",
  device: "Appareil",
  revoke: "Révoquer l'accès",
  signOut: "Se déconnecter",
  none: "—",
  syncTitle: "Synchronisation",
  syncHint:
    "Un dossier de ce poste est tenu en miroir avec un espace du drive. Les deux doivent être choisis — l'application ne devine ni l'un ni l'autre, et les espaces portent le nom que votre organisation leur donne.",
  zone: "Espace synchronisé",
  noZone: "Aucun espace",
  chooseZone: "Choisir un espace…",
  // Shown while the keyboard looks through the zones: nothing changes before Enter.
  zonePending: "Entrée pour synchroniser cet espace, Échap pour garder l'actuel.",
  localFolder: "Dossier local",
  noFolder: "Aucun dossier choisi",
  choose: "Choisir…",
  open: "Ouvrir",
  folderDialogTitle: "Choisir le dossier local synchronisé",
  // Asked before another zone is synced with a folder that already holds files.
  zoneChangeTitle: "Changer d'espace synchronisé",
  // No-break spaces inside the quotes and before "?": a line never breaks there.
  zoneChangeMessage: (root: string, zone: string) =>
    `Synchroniser le dossier «\u00a0${root}\u00a0» avec l'espace «\u00a0${zone}\u00a0»\u00a0? Les fichiers du dossier seront envoyés dans «\u00a0${zone}\u00a0», et les fichiers de «\u00a0${zone}\u00a0» seront récupérés dans le dossier.`,
  rightsTitle: "Droits d'écriture",
  rightsHint: [
    "L'application demande au serveur, pour chaque espace, s'il accepte l'écriture (l'en-tête ",
    "Allow",
    " d'un ",
    "OPTIONS",
    ") — elle ne le suppose pas. Mais ce serveur répond la ",
    "même liste pour tous les chemins",
    " : il annonce donc ",
    "PUT",
    " même sur un espace en lecture seule. En attendant qu'il réponde par chemin, vous pouvez le corriger ici.",
  ] as const,
  forcedWrite: "Écriture forcée",
  write: "Écriture",
  forcedReadOnly: "Lecture seule forcée",
  readOnly: "Lecture seule",
  followServer: "Suivre le serveur",
  markReadOnly: "Marquer en lecture seule",
  forceWrite: "Forcer l'écriture",
  allowTip: "Réponse du serveur à OPTIONS",
  allowPrefix: "Allow: ",
  noAllow: "(aucun en-tête renvoyé)",
  noteGlyph: "✦",
  noteBold: "Un forçage ne change aucun droit.",
  noteText:
    " Le serveur décide toujours : une écriture qu'il refuse revient en 403. Cela ne fait que dire à l'application ce que le",
  noteCode: "Allow",
  noteEnd: " du serveur ne sait pas exprimer.",
  appTitle: "Application",
  appHint:
    "Tolvrane Drive est un agent : il travaille en arrière-plan, la fenêtre n'est que sa façade. Fermer la fenêtre le met en veille, il ne s'arrête que par « Quitter » dans la zone de notification.",
  version: "Version",
  autostart: "Démarrer avec la session",
  enabled: "Activé",
  disabled: "Désactivé",
  enable: "Activer",
  disable: "Désactiver",
  notify: "Prévenir sur le bureau",
  notifyHint:
    "Uniquement lorsqu'un fichier a changé des deux côtés, ou que la synchronisation ne passe plus depuis plusieurs minutes. Jamais fichier par fichier.",
  updates: "Mises à jour",
  neverChecked: "Jamais vérifié",
  checking: " Vérification…",
  current: "À jour",
  available: (version: string) => `Version ${version}`,
  downloading: "Téléchargement…",
  percent: (n: number) => `${n} %`,
  installed: "Installée — redémarrage",
  failed: "Échec",
  install: "Installer et redémarrer",
  check: "Vérifier",
  serversTitle: "Serveurs",
  serversHint: "Par défaut, la production. À changer seulement pour viser un autre environnement.",
  webdavHost: "Hôte WebDAV (montage)",
  appHost: "Hôte de l'application (connexion)",
  save: "Enregistrer",
} as const;

// ---- informational pages: connectors and the features of the web application ----------------

export type ConnectorKind = "api" | "mcp";
export type Connector = {
  id: string;
  name: string;
  kind: ConnectorKind;
  glyph: string;
  ink: string;
  collects: string;
  available: boolean;
};

export const connectorTable: readonly Connector[] = [
  { id: "google-drive", name: "Google Drive", kind: "api", glyph: "▲", ink: "#1a73e8", collects: "Documents, feuilles de calcul et PDF des dossiers que vous partagez.", available: true },
  { id: "onedrive", name: "OneDrive / SharePoint", kind: "api", glyph: "☁", ink: "#0364b8", collects: "Fichiers Office et bibliothèques de documents de l'organisation.", available: true },
  { id: "gmail", name: "Gmail", kind: "api", glyph: "✉", ink: "#ea4335", collects: "Pièces jointes des e-mails : factures, devis, contrats signés.", available: true },
  { id: "pennylane", name: "Pennylane", kind: "api", glyph: "₽", ink: "#1f7a5a", collects: "Factures d'achat et de vente, écritures et justificatifs comptables.", available: true },
  { id: "qonto", name: "Qonto", kind: "api", glyph: "◍", ink: "#6c5ce7", collects: "Relevés bancaires et justificatifs de transaction.", available: true },
  { id: "dropbox", name: "Dropbox", kind: "api", glyph: "◈", ink: "#0061ff", collects: "Fichiers des dossiers partagés de l'équipe.", available: false },
  { id: "mcp-registre", name: "Registre du commerce", kind: "mcp", glyph: "⚖", ink: "#b3402e", collects: "Statuts, Kbis et actes déposés — récupérés à la demande de Pendrix.", available: true },
  { id: "mcp-interne", name: "Serveur MCP interne", kind: "mcp", glyph: "⌗", ink: "#4c1d95", collects: "Vos outils métier, exposés à Pendrix par votre propre serveur MCP.", available: true },
  { id: "mcp-notion", name: "Notion", kind: "mcp", glyph: "N", ink: "#09090b", collects: "Pages et bases de données : comptes rendus, procédures, fiches client.", available: true },
  { id: "mcp-github", name: "GitHub", kind: "mcp", glyph: "⑂", ink: "#3f3f46", collects: "Documentation technique et notes de version des dépôts.", available: false },
];

export const connectors = {
  title: "Connecter vos comptes",
  noneConnected: "Aucun compte connecté",
  connectedCount: (n: number) => `${n} compte${n > 1 ? "s" : ""} connecté${n > 1 ? "s" : ""}`,
  introStart:
    "Vos documents vivent déjà quelque part : dans un drive, dans une boîte mail, chez votre comptable. Plutôt que de vous demander de les déposer un par un, Tolvrane va les y chercher — par l'API du service, ou par un serveur ",
  introBold: "MCP",
  introEnd: " que Pendrix interroge à la demande.",
  demoGlyph: "✦",
  demoBold: "Démonstration.",
  demoText:
    " Aucune connexion réelle n'est établie : ni flux OAuth, ni appel à un serveur MCP, et rien n'est collecté. Ces connecteurs montrent ce que Tolvrane ira chercher — les autorisations arriveront avec le backend.",
  appsTitle: "Applications",
  appsHint: "Une autorisation OAuth : vous accordez l'accès, Tolvrane lit, vous révoquez quand vous voulez.",
  mcpTitle: "Serveurs MCP",
  mcpHint: "Le Model Context Protocol : un serveur expose vos outils métier à Pendrix, qui les interroge lui-même.",
  footGlyph: "🔒",
  footText:
    "Un compte connecté n'est jamais copié en bloc : Pendrix ne récupère que les documents qu'il sait classer, et chaque accès est journalisé.",
  footLink: "Gérer les accès dans Tolvrane ↗",
  kindApi: "Connexion API",
  kindMcp: "Serveur MCP",
  connected: "Connecté",
  soon: "Bientôt",
  disconnect: "Déconnecter",
  connecting: " Connexion…",
  connect: "Connecter",
} as const;

export type PendingFeature = { glyph: string; title: string; subtitle: string; blurb: string; webPath: string };

export const pendingAssistant: PendingFeature = {
  glyph: "✦",
  title: "Pendrix",
  subtitle: "Assistant de classement Tolvrane",
  blurb:
    "Déposez un document : Pendrix le lit, en extrait la donnée et le classe automatiquement. Il est le seul à pouvoir écrire dans la zone qu'il gère — vous la consultez uniquement.",
  webPath: "/app",
};
export const pendingSharing: PendingFeature = {
  glyph: "🔗",
  title: "Partage",
  subtitle: "Liens révocables, échéances, destinataires",
  blurb:
    "Partagez l'accès à un document sans jamais envoyer le fichier : un lien daté, révocable à tout moment, dont chaque consultation est journalisée.",
  webPath: "/app",
};
export const pendingLinks: PendingFeature = {
  glyph: "📋",
  title: "Liens actifs",
  subtitle: "Qui a accès à quoi, et jusqu'à quand",
  blurb: "La liste des liens en cours, leur échéance, leur dernier accès — et le journal d'audit exportable.",
  webPath: "/app",
};
export const pendingRequests: PendingFeature = {
  glyph: "📨",
  title: "Demandes",
  subtitle: "Le circuit de validation des dépôts",
  blurb:
    "Dans les espaces imposés, un dépôt passe par une validation. Cet écran suit les demandes que vous avez faites et celles que vous devez valider.",
  webPath: "/app",
};

export const pending = {
  noticeGlyph: "✦",
  noticeBold: "Pas encore disponible sur le poste.",
  noticeText:
    " Le drive parle WebDAV — il sert des fichiers et des dossiers, et rien d'autre. Cette fonctionnalité a besoin d'une API que le backend n'expose pas encore au client desktop. Elle arrivera ici dès qu'elle existera ; en attendant, elle fonctionne dans Tolvrane.",
  open: "Ouvrir dans Tolvrane ↗",
} as const;
