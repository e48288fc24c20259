export const TOKEN_KEY = "vqr.auth.token";
export const USERNAME_KEY = "vqr.auth.username";

/**
 * The login session in the web view's local storage, so that an agent stays
 * logged in across restarts until the server answers 401. Reads treat an
 * unreadable storage as "no session"; writes let the storage failure through,
 * since a session that silently failed to persist would be lost on restart.
 */
export const SessionStore = {
  get(): string | null {
    return readEntry(TOKEN_KEY);
  },

  username(): string | null {
    return readEntry(USERNAME_KEY);
  },

  set(token: string, username: string): void {
    window.localStorage.setItem(TOKEN_KEY, token);
    window.localStorage.setItem(USERNAME_KEY, username);
  },

  clear(): void {
    window.localStorage.removeItem(TOKEN_KEY);
    window.localStorage.removeItem(USERNAME_KEY);
  },
};

function readEntry(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
