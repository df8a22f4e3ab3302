// Velmora Launcher page script.
//
// The page keeps no data of its own: launcher.json behind the `settings` and
// `save_settings` commands is the only store, and `state.settings` is the copy
// the page last read or wrote. It is changed in place and sent back whole.

const state = {
  settings: { profiles: [], selected: "" },
};

// What New profile copies when there is no profile to copy from: the default
// production profile's site and gateway, which the build writes in
// (VELMORA_PRODUCTION_SITE and VELMORA_PRODUCTION_GATEWAY).
const PRODUCTION = {
  web_url: "@VELMORA_PRODUCTION_SITE@",
  address: "@VELMORA_PRODUCTION_GATEWAY@",
};

const PLAYING_MS = 4000;

// The account card's tab, for the whole page: it outlives redraws and profile
// changes, and only a click on a tab changes it.
let activeTab = "in";

const TABS = {
  in: {
    tab: "Sign in",
    submit: "Sign in",
    command: "sign_in",
    inputs: [
      { name: "login", caption: "Username or email", type: "text", autocomplete: "username" },
      { name: "password", caption: "Password", type: "password", autocomplete: "current-password" },
    ],
  },
  up: {
    tab: "Create an account",
    submit: "Create the account",
    command: "sign_up",
    inputs: [
      {
        name: "username",
        caption: "Username",
        hint: "3 to 16 letters, digits or _",
        type: "text",
        autocomplete: "username",
      },
      { name: "email", caption: "Email", type: "email", autocomplete: "email" },
      {
        name: "password",
        caption: "Password",
        hint: "8 or more",
        type: "password",
        autocomplete: "new-password",
      },
      { name: "confirm", caption: "Confirm the password", type: "password", autocomplete: "new-password" },
    ],
  },
};

// The document is fixed, so a missing element is a packaging mistake; stop
// loudly instead of failing later on a null.
function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error("#" + id + " is missing from index.html");
  return element;
}

// A rejected command carries either a text or a failure object ({error, field}).
function errorText(error) {
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && "error" in error) {
    return String(error.error);
  }
  return "Something failed.";
}

// The input a failure object names, if any: {error, field}.
function failedField(failure) {
  return failure !== null && typeof failure === "object" ? failure.field : null;
}

// The shell injects the bridge before the page's own scripts run.
function invoke(cmd, args = {}) {
  return window.__velmora.invoke(cmd, args);
}

function listen(event, handler) {
  return window.__velmora.listen(event, handler);
}

// An element with attributes and children; texts always go in as text, never
// as markup, since they may come from a site or a player.
function make(tag, attributes = {}, children = []) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "className") element.className = value;
    else if (name === "hidden") element.hidden = value;
    else element.setAttribute(name, value);
  }
  element.append(...children);
  return element;
}

// WebKitGTK tells a screen reader of a live region only when a node is added to it: a changed text,
// or the same text written again (a second Save), goes unheard. So each text goes in as a new
// node, and a block one: an added span, as an added text node, sends no event either.
function announce(region, text) {
  if (text === "") region.replaceChildren();
  else region.replaceChildren(make("div", {}, [text]));
}

// The window is the launcher's whole: Tab from its last control goes round to the first, and
// Shift+Tab from the first to the last, as a screen reader's player expects, rather than out of
// the page to nothing.
function keepTabWithinThePage(event) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const controls = [...document.querySelectorAll("button, input, [tabindex]")].filter(
    (control) => control.tabIndex >= 0 && !control.disabled && control.getClientRects().length > 0,
  );
  if (controls.length === 0) return;
  const [first, last] = [controls[0], controls.at(-1)];
  const from = document.activeElement;
  let to = null;
  if (event.shiftKey && from === first) to = last;
  else if (!event.shiftKey && from === last) to = first;
  if (to === null) return;
  event.preventDefault();
  to.focus();
}

// Whether the focus is in `region` or nowhere (on the body), where a redraw of `region` may put it
// back; anywhere else the player put it, and it stays.
function focusWithin(region) {
  const focused = document.activeElement;
  return focused === null || focused === document.body || region.contains(focused);
}

// A required field is told as missing only once the player has tried to send the form without it:
// until then `required` is held back (aria-required tells it meanwhile), so that neither the
// browser nor a screen reader calls an untouched form wrong.
function holdRequired(form) {
  for (const input of form.querySelectorAll("input[required]")) {
    input.required = false;
    input.dataset.required = "";
    input.setAttribute("aria-required", "true");
  }
  // `invalid` does not bubble.
  form.addEventListener("invalid", (event) => {
    event.target.setAttribute("aria-invalid", "true");
    event.target.dataset.unfilled = "";
  }, true);
  form.addEventListener("input", ({ target }) => {
    if (target.dataset.unfilled === undefined || !target.validity.valid) return;
    delete target.dataset.unfilled;
    target.removeAttribute("aria-invalid");
  });
}

// Whether the form may be sent. On the first try the held-back fields become required; the
// browser then marks and focuses a missing one, as it does by itself on every later try.
function formReady(form) {
  for (const input of form.querySelectorAll("[data-required]")) input.required = true;
  return form.reportValidity();
}

function saveSettings() {
  return invoke("save_settings", { settings: state.settings });
}

// The profile `selected` names, else the first; null when there is none.
function currentProfile() {
  const { profiles, selected } = state.settings;
  return profiles.find((profile) => profile.id === selected) ?? profiles[0] ?? null;
}

function setStatus(text) {
  announce(byId("saved"), text);
}

// Saves the settings after a change to the list. The list and the form are
// drawn from `state` before the save is sent: the change already names the new
// current profile, so a form still showing the old one would have a Save made
// meanwhile, or after a refusal, write its values into the new one. A refusal
// leaves the change in `state` until a later save succeeds and is shown where
// the player looks.
async function saveListChange() {
  drawProfiles();
  try {
    await saveSettings();
  } catch (error) {
    setStatus(errorText(error));
    return;
  }
  refresh();
}

// ---- Account card ----------------------------------------------------------

// Shows the card for `webUrl`; `current` tells whether the card is still the
// one to draw once the check has answered.
// `focus`: the card is drawn after the player's own action in it (sign in, sign out, Try again), so
// the focus, lost with what was replaced, comes back to the new card.
async function showAccount(webUrl, onChange, current = () => true, focus = false) {
  const card = byId("account");
  card.replaceChildren(make("p", { className: "dim" }, ["Checking your account..."]));
  let account;
  try {
    account = await invoke("account", { webUrl });
  } catch (error) {
    if (!current()) return false;
    drawAccountError(card, error, onChange);
    if (focus && focusWithin(card)) focusCard(card);
    return false;
  }
  if (!current()) return Boolean(account);
  if (account) drawSignedIn(card, webUrl, account, onChange);
  else drawAccountForm(card, webUrl, onChange);
  if (focus && focusWithin(card)) focusCard(card);
  return Boolean(account);
}

// The card's heading, which reads out what the card now is, else its first control.
function focusCard(card) {
  const heading = card.querySelector("h2");
  if (heading) {
    heading.tabIndex = -1;
    heading.focus();
  } else {
    card.querySelector("button, input")?.focus();
  }
}

function drawAccountError(card, error, onChange) {
  const retry = make("button", { type: "button", id: "retry", className: "ghost small" }, [
    "Try again",
  ]);
  retry.addEventListener("click", () => onChange(true));
  card.replaceChildren(
    make("h2", {}, ["Your Velmora account"]),
    make("p", { className: "error", role: "alert" }, [errorText(error)]),
    retry,
  );
}

function drawSignedIn(card, webUrl, account, onChange) {
  const signOut = make("button", { type: "button", id: "sign-out", className: "ghost small" }, [
    "Sign out",
  ]);
  const failure = make("p", { className: "error", role: "alert", hidden: true });
  signOut.addEventListener("click", async () => {
    try {
      await invoke("sign_out", { webUrl });
    } catch (error) {
      announce(failure, errorText(error));
      failure.hidden = false;
      return;
    }
    onChange(true);
  });
  const who = make("div", {}, [
    make("p", { className: "dim" }, ["Signed in as"]),
    make("strong", {}, [String(account.username)]),
    make("p", { className: "dim email" }, [String(account.email)]),
  ]);
  card.replaceChildren(make("div", { className: "who" }, [who, signOut]), failure);
}

function drawAccountForm(card, webUrl, onChange) {
  const tab = TABS[activeTab];
  const tabs = make("div", { className: "tabs", role: "tablist", "aria-label": "Account" });
  for (const [key, { tab: caption }] of Object.entries(TABS)) {
    const button = make("button", {
      type: "button",
      role: "tab",
      id: "account-tab-" + key,
      "data-tab": key,
      "aria-selected": String(key === activeTab),
      "aria-controls": "account-panel",
    }, [caption]);
    button.addEventListener("click", () => {
      activeTab = key;
      drawAccountForm(card, webUrl, onChange);
      // The tab went with the redraw; the player goes on in the panel it opened.
      if (focusWithin(card)) card.querySelector("[role=tabpanel] input").focus();
    });
    tabs.append(button);
  }

  const error = make("p", { className: "error", id: "account-error", role: "alert", hidden: true });
  const submit = make("button", { className: "primary" }, [tab.submit]);
  const form = make("form", {
    className: "stack",
    id: "account-panel",
    role: "tabpanel",
    "aria-labelledby": "account-tab-" + activeTab,
  });
  for (const { name, caption, hint, type, autocomplete } of tab.inputs) {
    // Named by the caption alone: the label's whole text would take in what was typed. The hint
    // describes it.
    const captionId = "account-" + name + "-caption";
    const label = make("label", {}, [make("span", { id: captionId }, [caption])]);
    const input = make("input", { name, type, autocomplete, required: "", "aria-labelledby": captionId });
    if (hint) {
      const hintId = "account-" + name + "-hint";
      label.append(" ", make("span", { className: "dim", id: hintId }, [hint]));
      input.dataset.hint = hintId;
      input.setAttribute("aria-describedby", hintId);
    }
    label.append(input);
    form.append(label);
  }
  form.append(error, submit);
  holdRequired(form);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!formReady(form)) return;
    submitAccountForm(form, tab.command, webUrl, error, submit, onChange);
  });

  card.replaceChildren(make("h2", {}, ["Your Velmora account"]), tabs, form);
}

async function submitAccountForm(form, command, webUrl, error, submit, onChange) {
  const inputs = [...form.querySelectorAll("input")];
  const values = {};
  for (const input of inputs) values[input.name] = String(input.value);
  for (const input of inputs) {
    input.removeAttribute("aria-invalid");
    if (input.dataset.hint) input.setAttribute("aria-describedby", input.dataset.hint);
    else input.removeAttribute("aria-describedby");
  }
  submit.disabled = true;
  try {
    await invoke(command, { webUrl, ...values });
  } catch (failure) {
    const field = failedField(failure);
    const marked = inputs.find((input) => input.name === field);
    if (marked) {
      marked.setAttribute("aria-invalid", "true");
      marked.setAttribute("aria-describedby", [marked.dataset.hint, error.id].join(" ").trim());
    }
    announce(error, errorText(failure));
    error.hidden = false;
    submit.disabled = false;
    return;
  }
  onChange(true);
}

// ---- Profiles and the profile form ------------------------------------------

function drawProfiles() {
  const list = byId("profiles");
  const current = currentProfile();
  // A choice redraws the list under the focus: it stays on the current profile's button.
  const focused = list.contains(document.activeElement);
  list.replaceChildren();
  for (const profile of state.settings.profiles) {
    const button = make("button", { type: "button", "aria-current": String(profile === current) }, [
      String(profile.name),
      make("small", {}, [String(profile.address)]),
    ]);
    button.addEventListener("click", () => {
      state.settings.selected = profile.id;
      saveListChange();
    });
    list.append(make("li", {}, [button]));
    if (focused && profile === current) button.focus();
  }
  if (current) fillForm(current);
  showProgressOf(current);
}

function formInput(name) {
  return byId("profile-form").elements.namedItem(name);
}

function fillForm(profile) {
  for (const name of ["name", "web_url", "address", "own_exe"]) {
    formInput(name).value = profile[name];
  }
  formInput("log").checked = profile.log;
  formInput("connect").checked = profile.connect;
  setStatus("");
}

async function saveForm(event) {
  event.preventDefault();
  if (!formReady(byId("profile-form"))) return;
  const profile = currentProfile();
  if (!profile) return;
  profile.name = formInput("name").value.trim();
  profile.web_url = formInput("web_url").value.trim().replace(/\/+$/, "");
  profile.address = formInput("address").value.trim();
  profile.own_exe = formInput("own_exe").value.trim();
  profile.log = formInput("log").checked;
  profile.connect = formInput("connect").checked;
  try {
    await saveSettings();
  } catch (error) {
    setStatus(errorText(error));
    return;
  }
  drawProfiles();
  setStatus("Saved.");
  refresh();
}

async function newProfile() {
  const from = currentProfile() ?? PRODUCTION;
  const profile = {
    id: "profile-" + Date.now(),
    name: "New profile",
    web_url: from.web_url,
    address: from.address,
    own_exe: "",
    log: true,
    connect: true,
  };
  state.settings.profiles.push(profile);
  state.settings.selected = profile.id;
  await saveListChange();
}

async function deleteProfile() {
  const current = currentProfile();
  const { settings } = state;
  if (!current || settings.profiles.length < 2) {
    setStatus("Keep at least one profile.");
    return;
  }
  settings.profiles = settings.profiles.filter((profile) => profile.id !== current.id);
  settings.selected = settings.profiles[0]?.id ?? "";
  await saveListChange();
}

// ---- Play card ---------------------------------------------------------------

// Whether the account card last showed a signed-in player: Play comes back on that condition when
// a check or repair of the files ends.
let playAllowed = false;

// A disabled button drops the focus to the body, so Play hands it to Cancel, or else to the card's
// heading, while it is off, and takes it back when it comes back if it is still in the card (or
// nowhere).
let playHandedFocus = false;

function setPlayDisabled(disabled) {
  const button = byId("play");
  const focused = document.activeElement;
  button.disabled = disabled;
  if (disabled) {
    if (focused !== button) return;
    playHandedFocus = true;
    const cancel = byId("cancel-update");
    if (!cancel.hidden && !cancel.disabled && !byId("progress").hidden) cancel.focus();
    else focusPlayHeading();
  } else if (playHandedFocus) {
    playHandedFocus = false;
    if (focusWithin(button.closest("section"))) button.focus();
  }
}

function focusPlayHeading() {
  const heading = byId("play-title");
  heading.tabIndex = -1;
  heading.focus();
}

function drawPlayCard(signedIn) {
  const profile = currentProfile();
  playAllowed = signedIn;
  byId("play-title").textContent = profile ? "Play on " + profile.name : "Play";
  let where = "";
  if (profile) {
    where = String(profile.address);
    if (profile.own_exe !== "") where += " - own client";
    if (!signedIn) where += " - sign in to play";
  }
  byId("play-where").textContent = where;
  setPlayDisabled(!signedIn || filesBusy(profile));
  drawFiles();
}

// A refresh can give Play back while a start is running or "Playing" is shown,
// so starts may overlap. The button and the error line belong to the latest
// start: an earlier one's answer and its "Playing" timer would give the button
// back while the latest is still running.
let plays = 0;
let playingTimer;

// Each profile's update as the page follows it, by profile id: the starts of that profile made
// here that still run, the check or repair of its files that runs ("verify", "repair" or null)
// and what the last one found, its last step, whether Cancel is offered or was asked for, whether
// the last start or repair was cancelled, its download's speed, and what of it was last told to a
// screen reader. The player may choose another profile and play it while a start runs, so the
// updates of several profiles may run at once; each one's progress and Cancel stay with its own
// profile.
const updates = new Map();

function updateOf(profileId) {
  if (!updates.has(profileId)) {
    updates.set(profileId, {
      starts: 0,
      files: null,
      result: null,
      step: null,
      cancellable: false,
      cancelling: false,
      cancelled: false,
      speed: newSpeed(),
      told: newTold(),
    });
  }
  return updates.get(profileId);
}

function currentUpdate() {
  return updates.get(currentProfile()?.id) ?? null;
}

// A check or a repair of the profile's files runs: the client folder must not change under it.
function filesBusy(profile) {
  return Boolean(updates.get(profile?.id)?.files);
}

// Whether a start, a check or a repair of the update's profile runs.
function running(update) {
  return update.starts > 0 || update.files !== null;
}

async function play() {
  const profile = currentProfile();
  if (!profile) return;
  const mine = ++plays;
  const update = updateOf(profile.id);
  update.starts++;
  update.told = newTold();
  // The update of the start brings the files to what the site publishes, so what a check found
  // before no longer holds.
  update.result = null;
  drawFiles();
  clearTimeout(playingTimer);
  const button = byId("play");
  setPlayDisabled(true);
  byId("play-error").hidden = true;
  button.textContent = "Starting...";
  try {
    await invoke("play", { profileId: profile.id });
  } catch (failure) {
    update.cancelled = update.cancelling;
    if (mine !== plays) return;
    showPlayError(errorText(failure));
    button.textContent = "Play";
    setPlayDisabled(filesBusy(currentProfile()));
    return;
  } finally {
    update.starts--;
    endRun(update);
  }
  if (mine !== plays) return;
  button.textContent = "Playing";
  playingTimer = setTimeout(() => {
    button.textContent = "Play";
    setPlayDisabled(filesBusy(currentProfile()));
  }, PLAYING_MS);
}

// A new text while the line is shown must still be heard, so it goes in as a new node too.
function showPlayError(text) {
  const error = byId("play-error");
  announce(error, text);
  error.hidden = false;
}

// A start, check or repair is over, whether it succeeded or not: once none of its profile runs,
// there is no update left there to follow or cancel.
function endRun(update) {
  if (!running(update)) {
    update.cancellable = false;
    update.cancelling = false;
    stopSpeed(update);
  }
  showProgressOf(currentProfile());
}

// The back end answers by failing the running start, check or repair with its reason, shown like
// any other. Cancel is offered only under the profile whose update it stops.
async function cancelUpdate() {
  const button = byId("cancel-update");
  const profileId = currentProfile()?.id;
  const update = updateOf(profileId);
  button.disabled = true;
  update.cancelling = true;
  try {
    await invoke("cancel_update", { profileId });
  } catch (failure) {
    update.cancelling = false;
    showPlayError(errorText(failure));
  } finally {
    button.disabled = false;
  }
}

// Cancel is offered from the check of a start, check of the files or repair made here until the
// game is up to date or the check of the files has ended.
function followCancel(update, stage) {
  if (stage === "checking") update.cancellable = running(update);
  else if (stage === "ready") update.cancellable = false;
}

function drawCancel() {
  byId("cancel-update").hidden = !currentUpdate()?.cancellable;
}

// The block tells of the current profile's client alone: another profile's was never checked or
// downloaded here, or is still being so under that profile.
function showProgressOf(profile) {
  const update = updates.get(profile?.id) ?? null;
  drawUpdate(update);
  drawCancel();
  drawSpeed(update);
  drawFiles();
}

// Each drawing of a step lays the whole page out again; a fast download sends dozens of steps a
// second. A step is drawn at once when none was drawn in the last PROGRESS_REDRAW_MS, else at the
// end of that time, as the latest of the steps that came meanwhile.
const PROGRESS_REDRAW_MS = 100;
let stepWaiting = false;
let stepTimer;

function onUpdate(payload) {
  // A step that names no profile is the current one's.
  const update = updateOf(payload.profileId ?? currentProfile()?.id);
  // Events and answers come by separate ways: a step of a check that has already answered would
  // bring back the bar its answer took away.
  if (payload.stage === "verifying" && update.files !== "verify") return;
  update.step = payload;
  update.cancelled = false;
  followSpeed(update, payload);
  followCancel(update, payload.stage);
  tellStep(update, payload);
  drawCancel();
  if (update !== currentUpdate()) return;
  stepWaiting = true;
  if (stepTimer === undefined) drawStep();
}

function drawStep() {
  if (!stepWaiting) {
    stepTimer = undefined;
    return;
  }
  drawUpdate(currentUpdate());
  stepWaiting = false;
  stepTimer = setTimeout(drawStep, PROGRESS_REDRAW_MS);
}

// The block shows the update's last step, and is hidden while there is none. After a Cancel the
// bar stays where the download stopped, since the next Play goes on from there, but the line of
// its last step no longer tells of anything running.
function drawUpdate(update) {
  byId("progress").hidden = !update?.step;
  if (!update?.step) return;
  showProgress(update.step);
  byId("progress-text").hidden = update.cancelled;
}

function megabytes(bytes) {
  return (bytes / 1000000).toFixed(1) + " MB";
}

// Whether the step counts bytes, fetched or read, against a whole.
function counting({ stage }) {
  return stage === "downloading" || stage === "verifying";
}

// From the byte counts, so that 29 of 100 never reads as 28.99...: the percent rounded, like the
// sizes beside it, and the tenths crossed.
function wholePercent({ done, total }) {
  return total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
}

function tenths({ done, total }) {
  return total > 0 ? Math.min(10, Math.floor((done * 10) / total)) : 0;
}

function lineText({ stage, file, done, total }) {
  if (stage === "checking") return "Checking for updates...";
  if (stage === "downloading") {
    return "Downloading " + file + " - " + megabytes(done) + " of " + megabytes(total);
  }
  if (stage === "verifying") return "Verifying files - " + megabytes(done) + " of " + megabytes(total);
  return "The game is up to date.";
}

// What the bar reads out: "40%, 12.3 MB of 30.8 MB" while bytes are counted, else the line's text.
function valueText(step) {
  if (!counting(step)) return lineText(step);
  return wholePercent(step) + "%, " + megabytes(step.done) + " of " + megabytes(step.total);
}

function showProgress(step) {
  const { stage, done, total } = step;
  let percent;
  if (stage === "checking") percent = "0";
  else if (counting(step)) percent = (total > 0 ? (done / total) * 100 : 0).toFixed(1);
  else percent = "100";
  byId("progress-text").textContent = lineText(step);
  const fill = byId("bar-fill");
  fill.style.width = percent + "%";
  const bar = fill.parentElement;
  bar.setAttribute("aria-valuenow", String(Math.min(100, Number(percent))));
  bar.setAttribute("aria-valuetext", valueText(step));
}

// The progress line changes at every step, far too often to be read out; the play card's hidden
// status line tells a listener of each stage as it begins (in the line's words), of each tenth of a
// count crossed (in the bar's), and of the end. `told` is the stage last told and the tenth it was
// at; a new start, check or repair begins afresh, so that its checking is told even after a
// failed one's.
function newTold() {
  return { stage: null, tenth: 0 };
}

function tellStep(update, step) {
  const { told } = update;
  const tenth = counting(step) ? tenths(step) : 0;
  let text = null;
  if (step.stage !== told.stage) text = lineText(step);
  else if (counting(step) && tenth > told.tenth) text = valueText(step);
  told.stage = step.stage;
  if (text === null) return;
  told.tenth = tenth;
  // Another profile's update runs unheard, as it runs unseen.
  if (update === currentUpdate()) announce(byId("play-status"), text);
}

// ---- Verify files and Repair -------------------------------------------------

// A profile that starts its own client has no downloaded files to check.
function hasDownloadedClient(profile) {
  return profile !== null && String(profile.own_exe ?? "").trim() === "";
}

// "3 files to repair, 1.2 MB." for what a check found, "3 files repaired, 1.2 MB." for what a
// repair fetched.
function filesText({ files, bytes }, what) {
  if (files === 0) return "All files are as published.";
  return files + (files === 1 ? " file " : " files ") + what + ", " + megabytes(bytes) + ".";
}

// Verify, the line of what the last check or repair found and Repair, for the current profile.
function drawFiles() {
  const profile = currentProfile();
  const update = updates.get(profile?.id) ?? null;
  const shown = hasDownloadedClient(profile);
  const verify = byId("verify");
  verify.hidden = !shown;
  verify.disabled = update !== null && running(update);
  const result = update?.result ?? null;
  byId("files").hidden = !shown || result === null;
  // Redrawn on every change of the card: only a new finding is told again. A new check clears the
  // line first, so that the same finding of a second one is told too.
  const line = byId("verify-result");
  const text = result?.text ?? "";
  if (line.textContent !== text) announce(line, text);
  const repair = byId("repair");
  repair.hidden = !result?.repair;
  repair.disabled = update !== null && running(update);
}

// A check or repair of the profile's files begins: Play and Verify wait for it.
function beginFiles(profile, kind) {
  const update = updateOf(profile.id);
  update.files = kind;
  update.told = newTold();
  byId("play-error").hidden = true;
  setPlayDisabled(true);
  drawFiles();
  return update;
}

// Play comes back as a refresh would give it, if the player is still on that profile.
function endFiles(update) {
  update.files = null;
  if (update === currentUpdate()) setPlayDisabled(!playAllowed);
  endRun(update);
}

// Focus moves only from where the player left it: on the button that ran, or nowhere, as a
// button loses the focus while it is disabled.
function focusAfter(button, next) {
  const focused = document.activeElement;
  if (focused === button || focused === null || focused === document.body) next.focus();
}

async function verifyFiles() {
  const profile = currentProfile();
  if (!hasDownloadedClient(profile)) return;
  const update = beginFiles(profile, "verify");
  // A new check makes the last one's findings moot.
  update.result = null;
  drawFiles();
  // The bar of a check that has ended tells of nothing to go on from, unlike a download's.
  const before = update.step;
  const dropSteps = () => {
    if (update.step !== before) update.step = null;
  };
  let found;
  try {
    found = await invoke("verify_files", { profileId: profile.id });
  } catch (failure) {
    dropSteps();
    endFiles(update);
    showPlayError(errorText(failure));
    return;
  }
  dropSteps();
  update.result = { text: filesText(found, "to repair"), repair: found.files > 0 };
  endFiles(update);
  if (update !== currentUpdate()) return;
  const verify = byId("verify");
  focusAfter(verify, update.result.repair ? byId("repair") : verify);
}

async function repairFiles() {
  const profile = currentProfile();
  if (!hasDownloadedClient(profile)) return;
  const update = beginFiles(profile, "repair");
  let fetched;
  try {
    fetched = await invoke("repair_files", { profileId: profile.id });
  } catch (failure) {
    update.cancelled = update.cancelling;
    endFiles(update);
    showPlayError(errorText(failure));
    return;
  }
  update.result = { text: filesText(fetched, "repaired"), repair: false };
  endFiles(update);
  if (update === currentUpdate()) focusAfter(byId("repair"), byId("verify"));
}

// ---- Download speed ----------------------------------------------------------

// The rate is the bytes that came in over the last 5 s over those 5 s, redrawn once a second, so
// that it falls while nothing arrives. A step tells them in `received` (a file fetched again after
// a failed resumption brings bytes that the count, `done`, does not take again); one that does
// not is taken at its count.
const SPEED_WINDOW_MS = 5000;
const SPEED_REDRAW_MS = 1000;
// The least span of samples that gives a rate worth showing.
const SPEED_MIN_SPAN_MS = 1000;
// A resumed file's kept bytes count in its first step, all at once: the first second of a
// download is left out of the rate so that they do not pass for speed.
const SPEED_SETTLE_MS = 1000;

// An update's running download: its samples ({time, bytes}: the bytes come in by then), oldest
// first; `fairFrom`, when they start to count; `left`, the bytes still to count. The samples and
// the timer exist only while downloading.
function newSpeed() {
  return { samples: [], fairFrom: 0, left: 0, timer: undefined };
}

function followSpeed(update, { stage, done, total, received }) {
  if (stage !== "downloading") {
    stopSpeed(update);
    return;
  }
  const { speed } = update;
  const time = performance.now();
  if (speed.samples.length === 0) {
    speed.fairFrom = time + SPEED_SETTLE_MS;
    speed.timer = setInterval(() => drawSpeed(update), SPEED_REDRAW_MS);
  }
  speed.samples.push({ time, bytes: received ?? done });
  speed.left = Math.max(0, total - done);
}

function stopSpeed(update) {
  const { speed } = update;
  clearInterval(speed.timer);
  speed.timer = undefined;
  speed.samples = [];
  drawSpeed(update);
}

// The line tells of the current profile's download only.
function drawSpeed(update) {
  if (update !== currentUpdate()) return;
  const line = byId("progress-speed");
  line.textContent = update?.speed.samples.length ? speedText(update.speed, performance.now()) : "";
  line.hidden = line.textContent === "";
}

// "12.4 MB/s - about 2 min left", with " (capped)" after the rate while a speed cap is set;
// "stalled" after a whole window without a byte; nothing while the samples are too few to tell.
function speedText(speed, now) {
  const from = Math.max(now - SPEED_WINDOW_MS, speed.fairFrom);
  if (now - from < SPEED_MIN_SPAN_MS) return "";
  const bytes = speed.samples.at(-1).bytes;
  const rate = ((bytes - bytesAt(speed, from)) * 1000) / (now - from);
  if (rate <= 0) return now - from >= SPEED_WINDOW_MS ? "stalled" : "";
  return rateText(rate) + (capped ? " (capped)" : "") + " - " + timeLeftText(speed.left / rate);
}

// Bytes come in by `time`, the window's start. The window only moves on, so the samples before
// the last one at its start are dropped.
function bytesAt(speed, time) {
  const { samples } = speed;
  while (samples.length > 1 && samples[1].time <= time) samples.shift();
  return samples[0].bytes;
}

// Decimal units like the sizes; a rate that rounds to 1000 KB/s reads as 1.0 MB/s.
function rateText(bytesPerSecond) {
  if (bytesPerSecond < 1000) return Math.round(bytesPerSecond) + " B/s";
  const kilobytes = Math.round(bytesPerSecond / 1000);
  if (kilobytes < 1000) return kilobytes + " KB/s";
  return (bytesPerSecond / 1000000).toFixed(1) + " MB/s";
}

// Each unit is chosen after rounding, so that 58 s reads "about 1 min", never "about 60 s".
function timeLeftText(seconds) {
  const fives = Math.max(5, Math.ceil(seconds / 5) * 5);
  if (fives < 60) return "about " + fives + " s left";
  const minutes = Math.max(1, Math.round(seconds / 60));
  if (minutes < 60) return "about " + minutes + " min left";
  return "about " + Math.floor(minutes / 60) + " h " + (minutes % 60) + " min left";
}

// ---- Download settings --------------------------------------------------------

// The launcher's own download settings are no profile's, so they have a store of their own
// (`download_settings`, `save_download_settings`); the page keeps only whether the last record it
// read or saved sets a speed cap, for the speed line.
const BYTES_PER_MB = 1000000;
let capped = false;
// Reads and saves may answer out of order: a record counts only if it was asked for after the one
// the line follows.
let capAsked = 0;
let capFollowed = 0;

function followCap(record, asked) {
  if (asked < capFollowed) return;
  capFollowed = asked;
  capped = Number(record?.speed_cap) > 0;
  drawSpeed(currentUpdate());
}

// Where the line learns of a cap before the panel is ever opened. Without an answer it reads as it
// did before there were caps.
async function readCap() {
  const asked = ++capAsked;
  try {
    followCap(await invoke("download_settings", {}), asked);
  } catch {
    // Nothing to show: the panel says why if the player opens it.
  }
}

const FIELD_ERRORS = {
  speed_cap: "speed-cap-error",
  transfers: "transfers-error",
  proxy: "proxy-error",
};

function downloadsForm() {
  return byId("downloads-form").elements;
}

function setDownloadsStatus(text) {
  announce(byId("downloads-status"), text);
}

// An answer to a read made before the panel was closed belongs to a panel no longer shown.
let panelReads = 0;

async function openDownloads() {
  const panel = byId("downloads");
  panel.hidden = false;
  byId("download-settings").setAttribute("aria-expanded", "true");
  clearFieldErrors();
  setDownloadsStatus("");
  // Saving before the record is in would write the form's blanks over it.
  const save = byId("downloads-save");
  save.disabled = true;
  byId("speed-limit").focus();
  const mine = ++panelReads;
  const asked = ++capAsked;
  let record;
  try {
    record = await invoke("download_settings", {});
  } catch (failure) {
    if (mine === panelReads) setDownloadsStatus(errorText(failure));
    return;
  }
  followCap(record, asked);
  if (mine !== panelReads) return;
  fillDownloads(record);
  save.disabled = false;
}

function closeDownloads() {
  const panel = byId("downloads");
  if (panel.hidden) return;
  panelReads++;
  const focused = document.activeElement;
  panel.hidden = true;
  const opener = byId("download-settings");
  opener.setAttribute("aria-expanded", "false");
  // The focus would be lost with the panel; elsewhere it stays where the player put it.
  if (panel.contains(focused) || focused === null || focused === document.body) opener.focus();
}

function toggleDownloads() {
  if (byId("downloads").hidden) openDownloads();
  else closeDownloads();
}

function fillDownloads({ speed_cap, transfers, proxy }) {
  const form = downloadsForm();
  const cap = Number(speed_cap) || 0;
  form.limit.checked = cap > 0;
  // Unchecked, the box keeps no number: checking it asks for one.
  form.speed_cap.value = cap > 0 ? String(cap / BYTES_PER_MB) : "";
  form.transfers.value = String(transfers);
  const text = String(proxy ?? "");
  const mode = text === "" ? "none" : text === "system" ? "system" : "url";
  form.proxy_mode.value = mode;
  // A masked URL goes back as it came, which keeps its stored credentials.
  form.proxy.value = mode === "url" ? text : "";
  enableDownloadInputs();
}

// A disabled input is neither sent nor checked by the browser.
function enableDownloadInputs() {
  const form = downloadsForm();
  form.speed_cap.disabled = !form.limit.checked;
  form.proxy.disabled = form.proxy_mode.value !== "url";
}

function downloadsRecord() {
  const form = downloadsForm();
  const mode = form.proxy_mode.value;
  return {
    speed_cap: form.limit.checked ? Math.round(Number(form.speed_cap.value) * BYTES_PER_MB) : 0,
    transfers: Number(form.transfers.value),
    proxy: mode === "url" ? form.proxy.value.trim() : mode === "system" ? "system" : "",
  };
}

// The input a field error names; one that is disabled cannot take the focus, so the choice that
// disabled it does.
function fieldInput(field) {
  const form = downloadsForm();
  if (field === "speed_cap") return form.speed_cap.disabled ? form.limit : form.speed_cap;
  if (field === "transfers") return form.transfers;
  if (field === "proxy") {
    return form.proxy.disabled ? byId("downloads-form").querySelector("[name=proxy_mode]:checked")
      : form.proxy;
  }
  return null;
}

function clearFieldErrors() {
  for (const input of byId("downloads-form").querySelectorAll("[aria-invalid]")) {
    input.removeAttribute("aria-invalid");
    input.removeAttribute("aria-describedby");
  }
  for (const id of Object.values(FIELD_ERRORS)) byId(id).hidden = true;
}

// A field error goes under its field, which takes the focus and is described by it; anything else
// is told in the status line.
function showDownloadsFailure(failure) {
  const field = failedField(failure);
  const input = Object.hasOwn(FIELD_ERRORS, field) ? fieldInput(field) : null;
  if (!input) {
    setDownloadsStatus(errorText(failure));
    return;
  }
  const error = byId(FIELD_ERRORS[field]);
  error.textContent = errorText(failure);
  error.hidden = false;
  input.setAttribute("aria-invalid", "true");
  input.setAttribute("aria-describedby", error.id);
  input.focus();
}

async function saveDownloads(event) {
  event.preventDefault();
  if (!formReady(byId("downloads-form"))) return;
  const record = downloadsRecord();
  const save = byId("downloads-save");
  clearFieldErrors();
  setDownloadsStatus("");
  save.disabled = true;
  const asked = ++capAsked;
  // Closed meanwhile, the panel tells nothing of this save when it opens again.
  const reads = panelReads;
  let failure = null;
  try {
    await invoke("save_download_settings", { settings: record });
  } catch (refusal) {
    failure = { refusal };
  }
  if (!failure) followCap(record, asked);
  if (reads !== panelReads) return;
  save.disabled = false;
  if (failure) showDownloadsFailure(failure.refusal);
  else setDownloadsStatus("Saved.");
}

// ---- Start -------------------------------------------------------------------

// Each refresh draws the cards only while it is the latest: an account check
// that answers after the player has moved on belongs to a card no longer shown.
let refreshes = 0;

// `focusAccount`: see showAccount.
async function refresh(focusAccount = false) {
  const profile = currentProfile();
  if (!profile) return;
  const mine = ++refreshes;
  drawPlayCard(false);
  const signedIn =
    await showAccount(profile.web_url, refresh, () => mine === refreshes, focusAccount === true);
  if (mine === refreshes) drawPlayCard(signedIn);
}

async function start() {
  state.settings = await invoke("settings", {});
  readCap();
  holdRequired(byId("profile-form"));
  byId("profile-form").addEventListener("submit", saveForm);
  document.addEventListener("keydown", keepTabWithinThePage);
  byId("new-profile").addEventListener("click", newProfile);
  byId("delete-profile").addEventListener("click", deleteProfile);
  listen("update", (event) => onUpdate(event.payload));
  byId("play").addEventListener("click", play);
  byId("verify").addEventListener("click", verifyFiles);
  byId("repair").addEventListener("click", repairFiles);
  byId("cancel-update").addEventListener("click", cancelUpdate);
  byId("download-settings").addEventListener("click", toggleDownloads);
  byId("downloads-close").addEventListener("click", closeDownloads);
  byId("downloads-form").addEventListener("change", enableDownloadInputs);
  holdRequired(byId("downloads-form"));
  byId("downloads-form").addEventListener("submit", saveDownloads);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !event.defaultPrevented) closeDownloads();
  });
  drawProfiles();
  await refresh();
}

start();
