// Launcher settings as the `settings` command answers them. The two profiles differ in every
// field, so a form or a call showing the wrong one cannot pass for the right one.
export const PRODUCTION = Object.freeze({
  id: "production",
  name: "Production",
  web_url: "https://accounts.velmora.example",
  address: "203.0.113.17:5017",
  own_exe: "",
  log: false,
  connect: true,
});

export const LOCAL = Object.freeze({
  id: "local",
  name: "Local",
  web_url: "http://127.0.0.1:5031",
  address: "127.0.0.1:5017",
  own_exe: "C:\\dev\\velmora\\build\\velmora-client.exe",
  log: true,
  connect: false,
});

export function settings({ selected = "production", profiles = [PRODUCTION, LOCAL] } = {}) {
  return { profiles: profiles.map((profile) => ({ ...profile })), selected };
}

export const ACCOUNT = Object.freeze({ username: "ada_l", email: "ada@example.org" });

// The launcher-wide download settings as `download_settings` answers them: the defaults, or with
// `changes`.
export function downloadSettings(changes = {}) {
  return { speed_cap: 0, transfers: 8, proxy: "", ...changes };
}
