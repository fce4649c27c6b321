// OrvoTokenManager's, linked into /etc/firefox-esr: Firefox ESR looks into the system's extension
// folders (/usr/share/mozilla/extensions, /usr/lib/mozilla/extensions) as it starts, so that an
// extension put there since its last start runs in the session that first sees it. Otherwise
// Firefox finds such an extension only after its first window, and lists it as enabled without
// starting it until the next start. Nothing is written into a user's profile.
pref("extensions.startupScanScopes", 8);
