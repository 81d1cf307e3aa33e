/*
 * The camera's settings page: both settings groups as forms, built from the settings
 * table (GET /api/v1/settings_table), the same table that lpr-webd checks every write
 * against, so units, ranges, choices with their meanings and descriptions here say what
 * the server accepts. The page adds only its grouping and short labels (LAYOUT).
 *
 * Loading fills each form from the group's read action. Save posts only what changed
 * and shows the answer: stored (200), live but not stored (503, with a retry), or each
 * refused member at its own input (400 with "errors"). A user without the change
 * permission (whoami) sees the forms disabled; the server masks the passwords for them.
 */
"use strict";

const API = "/api/v1/";

/* Sections of each form, in order: [title, rows]. A row is [member, label] (a third
 * element names the member holding the overlay's spacing), a group of members on one
 * line {legend, rows}, or a preview {preview}. Members of the table missing here are
 * shown under "Other settings" by name; members that set the same field as another
 * (httpUrl: httpList[0].url) only through that one. */
const LAYOUT = {
  vehicle_count: [
    ["Counting", [["enable", "Vehicle counting"], ["countType", "Count"],
      ["crossRegionRepeatCounting", "Count again in another region"],
      ["showInformation", "Table of counts in the video"],
      {legend: "Table of counts: position", rows: [["infoTableLeft", "Left edge"], ["infoTableTop", "Top edge"]]}]],
    ["Automatic reset", [["autoReset", "Reset the counts automatically"], ["resetDayType", "Day"],
      {legend: "Time of the reset", rows: [["resetHour", "Hour"], ["resetMin", "Minute"], ["resetSec", "Second"]]}]],
    ["Posting the counts", [["enablePost", "Post the counts"], ["postMode", "When"], ["interval", "Interval"],
      {legend: "Time of the daily post", rows: [["timeHour", "Hour"], ["timeMin", "Minute"], ["timeSec", "Second"]]},
      ["postType", "Format"], ["attachSnapshot", "Attach a snapshot"], ["cameraPort", "Camera port"]]],
    ["HTTP destinations", [["httpList", "Destination"]]],
  ],
  advanced: [
    ["Video overlay", [["osdSort", "Fields shown, in order", "osdSpaceList"],
      ["lineBreakCharNum", "Indent after a line break"], {preview: "overlay"},
      ["osdFontSize", "Font size"], ["osdFontColor", "Text colour"], ["osdBkgEnable", "Box behind the text"],
      ["osdBkgColor", "Box colour"], ["osdPosition", "Position in the picture"],
      ["osdDateTimeFormat", "Date and time"], ["osdPositionName", "Position text"],
      ["osdDeviceId", "Device ID text"]]],
    ["Snapshot file names", [["snapSort", "Fields in the name, in order"], {preview: "fileName"},
      ["snapSeparator", "Separator"], ["fileDateTimeFormat", "Date and time"],
      ["snapPosition", "Position text"], ["snapDeviceId", "Device ID text"]]],
    ["Snapshots", [["snapshotResolution", "Resolution"], ["snapshotResInfo", "Size"]]],
  ],
};
const INNER_LABELS = {enable: "Post to this destination", url: "URL", user: "User name",
  password: "Password", width: "Width", height: "Height"};
/* What snapSeparator's values put between the fields (the table's meanings say it in words). */
const SEPARATORS = {0: "_", 1: "-", 2: ""};
/* A fixed moment for the previews, so that they change only with the settings. */
const SAMPLE_TIME = {YYYY: "2026", MM: "01", DD: "31", hh: "12", mm: "00", ss: "00"};

let uid = 0;

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k === "text") e.textContent = v;
    else if (k === "class") e.className = v;
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const kid of kids) if (kid !== null && kid !== undefined) e.append(kid);
  return e;
}

async function call(path, options) {
  // From the origin: a page opened as http://user:password@host/ would otherwise resolve
  // to URLs with credentials, which fetch refuses.
  const res = await fetch(location.origin + API + path, Object.assign({credentials: "same-origin", cache: "no-store"}, options));
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;  // not JSON: an error page of the HTTP server itself
  }
  return {status: res.status, body};
}

function failure(reply) {
  const msg = reply.body && reply.body.msg ? reply.body.msg : "HTTP status " + reply.status;
  const hint = reply.body && reply.body.hint ? " " + reply.body.hint : "";
  return msg + "." + hint;
}

function sentence(text) {
  return text.charAt(0).toUpperCase() + text.slice(1) + (/[.?!]$/.test(text) ? "" : ".");
}

function rangeText(m) {
  return m.minimum <= -2147483648 ? "a whole number" : m.minimum + " to " + m.maximum;
}

/* ---- Labelled fields: each input with its hint and the place for its refusal ---- */

function describe(input, hint) {
  const id = input.id;
  const hintEl = hint ? el("p", {class: "hint", id: id + "-hint", text: hint}) : null;
  const err = el("p", {class: "error", id: id + "-error", hidden: true});
  input.setAttribute("aria-describedby", (hintEl ? hintEl.id + " " : "") + err.id);
  input.errorEl = err;
  return [hintEl, err];
}

function field(input, label, hint, unit, extraClass) {
  // A description that only repeats the label says nothing more.
  const same = hint && hint.replace(/\.$/, "").toLowerCase() === label.toLowerCase();
  const [hintEl, err] = describe(input, same ? null : hint);
  const lab = el("label", {for: input.id, text: label});
  if (input.type === "checkbox") {
    return el("div", {class: "field check " + (extraClass || "")}, input, lab, hintEl, err);
  }
  return el("div", {class: "field " + (extraClass || "")}, lab,
    el("div", {class: "control"}, input, unit ? el("span", {class: "unit", text: unit}) : null), hintEl, err);
}

function markError(input, text) {
  input.setAttribute("aria-invalid", "true");
  input.errorEl.textContent = text;
  input.errorEl.hidden = false;
}

function clearErrors(form) {
  for (const e of form.querySelectorAll("[aria-invalid]")) e.removeAttribute("aria-invalid");
  for (const e of form.querySelectorAll(".error")) {
    e.hidden = true;
    e.textContent = "";
  }
}

/* One value of the table's member m: the input for its type, how it shows a value of the
 * document and reads one back ({value} or {error}). */
function valueInput(m, id) {
  let input;
  let unit = m.unit || null;
  let hint = m.description;
  let show = (v) => { input.value = v === undefined ? "" : String(v); };
  let read = () => ({value: input.value});
  let state = () => input.value;
  if (m.switch) {
    input = el("input", {type: "checkbox", id});
    show = (v) => { input.checked = Number(v) !== 0; };
    read = () => ({value: input.checked ? 1 : 0});
    state = () => input.checked;
  } else if (m.choices) {
    input = el("select", {id});
    for (const c of m.choices) input.append(el("option", {value: c.value, text: c.meaning}));
    show = (v) => {
      for (const o of input.querySelectorAll(".stored")) o.remove();
      if (!m.choices.some((c) => c.value === v)) {
        input.append(el("option", {value: v, class: "stored", text: v + ": stored, but no write may set it"}));
      }
      input.value = String(v);
    };
    read = () => ({value: Number(input.value)});
  } else if (m.type === "integer") {
    input = el("input", {type: "number", id, inputmode: "numeric", step: 1, min: m.minimum, max: m.maximum});
    hint = (m.description ? m.description + " " : "") + "Allowed: " + rangeText(m) + ".";
    read = () => input.value === "" ? {error: "Enter a whole number: " + rangeText(m) + "."}
      : {value: Number(input.value)};
  } else if (m.form === "colour") {
    input = el("input", {type: "color", id});
    const rgb = el("output", {for: id, class: "unit"});
    const hex = (v) => {
      const p = String(v).split(":").map(Number);
      const ok = p.length === 3 && p.every((n) => Number.isInteger(n) && n >= 0 && n <= 255);
      return "#" + (ok ? p : [0, 0, 0]).map((n) => n.toString(16).padStart(2, "0")).join("");
    };
    const text = () => [1, 3, 5].map((i) => parseInt(input.value.slice(i, i + 2), 16)).join(":");
    show = (v) => { input.value = hex(v); rgb.textContent = text(); };
    read = () => ({value: text()});
    input.addEventListener("input", () => { rgb.textContent = text(); });
    unit = rgb;
  } else {
    const secret = m.secret;
    input = el("input", {type: secret ? "password" : "text", id, spellcheck: "false",
      autocomplete: secret ? "new-password" : "off"});
    const bytes = m.maxBytes ? (m.form === "notEmpty" ? "1 to " : "at most ") + m.maxBytes + " bytes" : "";
    hint = [m.description, bytes && "Allowed: " + bytes + "."].filter(Boolean).join(" ");
  }
  return {input, hint, unit: typeof unit === "string" ? unit : null, unitEl: typeof unit === "string" ? null : unit,
    show, read, state};
}

/* A member with one input at the top level of a document. */
function scalarControl(g, m, label, opts) {
  const v = valueInput(m, g.doc.name + "." + m.name);
  const unit = v.unit && v.unit.toLowerCase() !== label.toLowerCase() ? v.unit : null;
  const box = field(v.input, label, opts.brief ? "Allowed: " + rangeText(m) + "." : v.hint, unit, opts.brief ? "brief" : "");
  if (v.unitEl) box.querySelector(".control").append(v.unitEl);
  let initial;
  return {
    key: m.name, el: box, input: v.input,
    fill(doc) { v.show(doc[m.name]); initial = v.state(); },
    collect(body, errors) {
      if (v.state() === initial) return;
      const r = v.read();
      if (r.error) errors.push([v.input, r.error]);
      else body[m.name] = r.value;
    },
    find() { return v.input; },
  };
}

/* An object member (snapshotResInfo): its members side by side, sent together. */
function objectControl(g, m, label) {
  const parts = m.members.map((f) => ({f, v: valueInput(f, g.doc.name + "." + m.name + "." + f.name)}));
  const box = el("fieldset", {class: "inline"}, el("legend", {text: label}));
  for (const {f, v} of parts) box.append(field(v.input, INNER_LABELS[f.name] || f.name, v.hint, v.unit, "brief"));
  box.append(el("p", {class: "hint", text: m.description}));
  let initial;
  const state = () => JSON.stringify(parts.map(({v}) => v.state()));
  return {
    key: m.name, el: box,
    fill(doc) { for (const {f, v} of parts) v.show((doc[m.name] || {})[f.name]); initial = state(); },
    collect(body, errors) {
      if (state() === initial) return;
      const out = {};
      for (const {f, v} of parts) {
        const r = v.read();
        if (r.error) errors.push([v.input, r.error]);
        else out[f.name] = r.value;
      }
      body[m.name] = out;
    },
    find(index, name) { return (parts.find((p) => p.f.name === name) || parts[0]).v.input; },
  };
}

/* A list of objects (httpList): one fieldset per element; an element is sent with only
 * its changed members, and elements up to the last changed one (element i changes
 * destination i). */
function listControl(g, m, label) {
  const fields = m.members.filter((f) => !f.position);
  const items = [];
  const box = el("div", {class: "list"});
  for (let i = 0; i < m.maxItems; i++) {
    const parts = fields.map((f) => ({f, v: valueInput(f, g.doc.name + "." + m.name + "." + i + "." + f.name)}));
    const set = el("fieldset", {class: "item"}, el("legend", {text: label + " " + i}));
    for (const {f, v} of parts) set.append(field(v.input, INNER_LABELS[f.name] || f.name, v.hint, v.unit));
    box.append(el("form", {novalidate: true}, set));
    items.push({parts, initial: []});
  }
  box.append(el("p", {class: "hint", text: m.description}));
  return {
    key: m.name, el: box,
    fill(doc) {
      items.forEach((item, i) => {
        const value = (doc[m.name] || [])[i] || {};
        for (const {f, v} of item.parts) v.show(value[f.name]);
        item.initial = item.parts.map(({v}) => v.state());
      });
    },
    collect(body, errors) {
      const out = items.map((item) => {
        const e = {};
        item.parts.forEach(({f, v}, k) => {
          if (v.state() === item.initial[k]) return;
          const r = v.read();
          if (r.error) errors.push([v.input, r.error]);
          else e[f.name] = r.value;
        });
        return e;
      });
      while (out.length && !Object.keys(out[out.length - 1]).length) out.pop();
      if (out.length) body[m.name] = out;
    },
    find(index, name, sent) {
      // "httpList.enable" (the library names no element): the first element that sent it.
      if (index === undefined) index = Math.max(0, (sent || []).findIndex((e) => name in e));
      const item = items[index] || items[0];
      return (item.parts.find((p) => p.f.name === name) || item.parts[0]).v.input;
    },
  };
}

/* An order of field codes (osdSort, snapSort) as a list that can be reordered, with line
 * breaks where the order allows them and, with a spacing member, the spaces after each
 * field. */
function orderControl(g, m, label, spacingMember) {
  const id = g.doc.name + "." + m.name;
  const codes = new Map(m.codes.map((c) => [c.code, c.name]));
  const breakCode = m.codes.find((c) => c.name === "lineBreak");
  const spacing = spacingMember ? g.members.get(spacingMember) : null;
  const words = new Map(g.fieldWords.flatMap((f) => f.words).map((w) => [w.text, w.meaning]));
  let order = [];
  let initialOrder = "";
  const spaces = new Map();
  let initialSpaces = new Map();
  const spaceInputs = new Map();

  const list = el("ol", {class: "order", id, tabindex: -1, "aria-label": label});
  const pick = el("select", {id: id + ".pick"});
  const add = el("button", {type: "button", class: "small", text: "Add"});
  const box = el("fieldset", {class: "orderbox"}, el("legend", {text: label}), list,
    el("div", {class: "adder"}, el("label", {for: pick.id, text: "Add a field"}), pick, add));
  // The table's description lists the codes, which the list shows; its sentences on what
  // a missing field does to the texts are kept.
  const effects = m.description.split(/(?<=\.) /).filter((t) => /^Without /.test(t)).join(" ");
  const [hintEl, err] = describe(list, (spacing
    ? "Reorder with the arrows. A line break starts a new line; the spaces are blanks after each field. "
    : "Reorder with the arrows; each field at most once. ") + effects);
  box.append(hintEl, err);

  const nameOf = (c) => codes.get(c) || "unknown code " + c;
  function button(text, action, i, name) {
    const b = el("button", {type: "button", class: "icon " + action, "aria-label": text + " " + name, title: text, text:
      {up: "\u2191", down: "\u2193", remove: "\u2715"}[action]});
    b.addEventListener("click", () => move(i, action));
    return b;
  }
  function move(i, action) {
    if (action === "remove") order.splice(i, 1);
    else {
      const j = action === "up" ? i - 1 : i + 1;
      if (j < 0 || j >= order.length) return;
      [order[i], order[j]] = [order[j], order[i]];
      i = j;
    }
    render();
    // Keyboard users stay on the item they moved (or on the list once it is gone).
    const li = list.children[Math.min(i, order.length - 1)];
    const target = li && (li.querySelector("." + action + ":not([disabled])") || li.querySelector("button:not([disabled])"));
    (target || list).focus();
    list.dispatchEvent(new Event("input", {bubbles: true}));
  }
  function render() {
    list.textContent = "";
    spaceInputs.clear();
    order.forEach((c, i) => {
      const name = nameOf(c);
      const li = el("li", {"data-code": c, class: c === (breakCode && breakCode.code) ? "break" : ""},
        el("span", {class: "name", text: name === "lineBreak" ? "line break" : name, title: words.get(name) || null}),
        el("span", {class: "code", text: c}));
      if (spacing && codes.has(c) && c !== (breakCode && breakCode.code)) {
        const input = el("input", {type: "number", class: "spaces", id: id + ".spaces." + name, min: 0, max: 9, step: 1,
          inputmode: "numeric", "aria-label": "Spaces after " + name, value: spaces.get(name) || "0",
          disabled: /spacing is fixed/.test(words.get(name) || "")});
        input.addEventListener("input", () => spaces.set(name, input.value));
        spaceInputs.set(name, input);
        li.append(el("label", {class: "space", title: words.get(name) || null}, input, el("span", {text: "spaces"})));
        describe(input, null);
        li.append(input.errorEl);
      }
      const up = button("Move up", "up", i, name);
      const down = button("Move down", "down", i, name);
      up.disabled = i === 0;
      down.disabled = i === order.length - 1;
      li.append(el("span", {class: "moves"}, up, down, button("Remove", "remove", i, name)));
      list.append(li);
    });
    pick.textContent = "";
    for (const c of m.codes) {
      if (c === breakCode || !order.includes(c.code)) {
        pick.append(el("option", {value: c.code, text: c.name === "lineBreak" ? "line break" : c.name}));
      }
    }
    add.disabled = pick.options.length === 0;
  }
  add.addEventListener("click", () => {
    if (!pick.value) return;
    order.push(pick.value);
    render();
    pick.focus();
    list.dispatchEvent(new Event("input", {bubbles: true}));
  });

  return {
    key: m.name, el: box, input: list,
    codes: () => order.slice(),
    name: nameOf,
    spaces: (name) => Number(spaces.get(name) || 0),
    fill(doc) {
      order = Array.from(String(doc[m.name] || ""));
      initialOrder = order.join("");
      spaces.clear();
      if (spacing) for (const s of doc[spacingMember] || []) spaces.set(s.fileName, String(s.spaces));
      initialSpaces = new Map(spaces);
      render();
    },
    collect(body, errors) {
      if (order.join("") !== initialOrder) body[m.name] = order.join("");
      if (!spacing) return;
      const changed = [];
      for (const [name, v] of spaces) {
        if (v === initialSpaces.get(name)) continue;
        if (v === "") errors.push([spaceInputs.get(name) || list, "Enter a number of spaces: 0 to 9."]);
        else changed.push({fileName: name, spaces: Number(v)});
      }
      if (changed.length) body[spacingMember] = changed;
    },
    find(index, name, sent, key) {
      if (key === spacingMember && sent && sent[index]) return spaceInputs.get(sent[index].fileName) || list;
      return list;
    },
  };
}

/* ---- Previews ---- */

/* n blanks, shown as middle dots; whatever was typed, at most a line's worth. */
function blanks(n) {
  return "\u00b7".repeat(Math.max(0, Math.min(Math.trunc(Number(n)) || 0, 60)));
}

function sampleTime(pattern) {
  return pattern.replace(/YYYY|MM|DD|hh|mm|ss/g, (t) => SAMPLE_TIME[t]);
}

function selectedText(control) {
  const s = control && control.input;
  return s && s.selectedOptions && s.selectedOptions[0] ? s.selectedOptions[0].textContent : "";
}

function fieldText(g, name, where) {
  const c = g.controls;
  if (name === "time") return sampleTime(selectedText(c[where === "overlay" ? "osdDateTimeFormat" : "fileDateTimeFormat"]));
  const own = {position: where === "overlay" ? "osdPositionName" : "snapPosition",
    deviceID: where === "overlay" ? "osdDeviceId" : "snapDeviceId"}[name];
  return own && c[own] ? c[own].input.value : "{" + name + "}";
}

function previewControl(g, kind) {
  const out = el("output", {class: "preview", id: g.doc.name + ".preview." + kind});
  const note = kind === "overlay"
    ? "Example of the overlay: \u00b7 marks a blank; names in braces are filled in from each picture."
    : "Example of a file name (without its extension); names in braces are filled in from each picture.";
  const box = el("div", {class: "field"}, el("span", {class: "label", text: kind === "overlay" ? "Overlay preview" : "File name preview"}),
    out, el("p", {class: "hint", text: note}));
  out.setAttribute("aria-live", "polite");
  function update() {
    const c = g.controls;
    if (kind === "fileName") {
      const sep = SEPARATORS[c.snapSeparator ? c.snapSeparator.input.value : 0] || "";
      out.textContent = c.snapSort.codes().map((code) => fieldText(g, c.snapSort.name(code), "file")).join(sep);
      return;
    }
    const indent = blanks(c.lineBreakCharNum ? c.lineBreakCharNum.input.value : 0);
    let text = "";
    for (const code of c.osdSort.codes()) {
      const name = c.osdSort.name(code);
      if (name === "lineBreak") text += "\n" + indent;
      else text += fieldText(g, name, "overlay") + blanks(c.osdSort.spaces(name));
    }
    out.textContent = text || "(nothing shown)";
  }
  return {el: box, update};
}

/* ---- A settings group: its form, load and save ---- */

function makeGroup(doc, canChange) {
  const g = {doc, controls: {}, list: [], previews: [], members: new Map(doc.members.map((m) => [m.name, m]))};
  g.fieldWords = doc.members.flatMap((m) => m.members || []).filter((f) => f.words);
  const panel = el("section", {role: "tabpanel", id: "panel-" + doc.name, "aria-labelledby": "tab-" + doc.name, hidden: true});
  // Not one <form>: the browser's password manager wants each password in a form of its
  // own, so each destination is one (listControl), and Enter saves from any input here.
  const form = el("div", {class: "group", role: "form", "aria-labelledby": "title-" + doc.name});
  const all = el("fieldset", {class: "all", disabled: !canChange});
  form.append(all);
  panel.append(el("h2", {id: "title-" + doc.name, text: doc.title}), form);

  function control(name, label, extra, brief) {
    const m = g.members.get(name);
    if (!m) return null;
    let c;
    if (m.codes) c = orderControl(g, m, label, extra);
    else if (m.type === "array") c = listControl(g, m, label);
    else if (m.type === "object") c = objectControl(g, m, label);
    else c = scalarControl(g, m, label, {brief});
    c.table = m;
    g.controls[name] = c;
    if (extra) g.controls[extra] = c;  // refusals of the spacing land at the order
    g.list.push(c);
    return c.el;
  }
  const rows = (LAYOUT[doc.name] || []).slice();
  const laid = JSON.stringify(rows);
  const other = doc.members.filter((m) => !m.sameFieldAs && !laid.includes('"' + m.name + '"'));
  if (other.length) rows.push(["Other settings", other.map((m) => [m.name, m.name])]);
  for (const [title, items] of rows) {
    const section = el("fieldset", {class: "section"}, el("legend", {text: title}));
    for (const r of items) {
      if (Array.isArray(r)) {
        section.append(control(r[0], r[1], r[2]));
      } else if (r.preview) {
        const p = previewControl(g, r.preview);
        g.previews.push(p);
        section.append(p.el);
      } else {
        const line = el("fieldset", {class: "inline"}, el("legend", {text: r.legend}));
        for (const [name, label] of r.rows) line.append(control(name, label, null, true));
        section.append(line);
      }
    }
    all.append(section);
  }
  const status = el("p", {class: "status", id: doc.name + ".status", role: "status"});
  const save = el("button", {type: "button", id: doc.name + ".save", text: "Save"});
  save.addEventListener("click", submit);
  const discard = el("button", {type: "button", class: "secondary", text: "Discard changes"});
  const retry = el("button", {type: "button", class: "secondary", hidden: true, text: "Send again"});
  if (canChange) form.append(el("div", {class: "actions"}, save, discard, retry));
  form.append(status);
  form.addEventListener("input", () => { for (const p of g.previews) p.update(); });
  form.addEventListener("change", () => { for (const p of g.previews) p.update(); });
  form.addEventListener("submit", (e) => { e.preventDefault(); submit(); });
  form.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target.tagName === "INPUT" && e.target.type !== "checkbox") {
      e.preventDefault();
      submit();
    }
  });
  discard.addEventListener("click", () => { clearErrors(form); fill(g.loaded); say("Changes discarded.", ""); });
  retry.addEventListener("click", () => send(g.lastBody));

  function say(text, kind) {
    status.textContent = text;
    status.className = "status " + (kind || "");
  }
  function fill(data) {
    g.loaded = data;
    for (const c of g.list) c.fill(data);
    for (const p of g.previews) p.update();
  }
  async function reload() {
    const r = await call(doc.read);
    if (r.status === 200 && r.body) fill(r.body);
    else say("Could not read the settings again: " + failure(r), "bad");
  }
  function submit() {
    clearErrors(form);
    retry.hidden = true;
    const body = {};
    const errors = [];
    for (const c of g.list) c.collect(body, errors);
    if (errors.length) {
      for (const [input, text] of errors) markError(input, text);
      errors[0][0].focus();
      say("Not saved: correct the marked fields.", "bad");
      return;
    }
    if (!Object.keys(body).length) {
      say("Nothing has changed.", "");
      return;
    }
    send(body);
  }
  async function send(body) {
    g.lastBody = body;
    retry.hidden = true;
    form.setAttribute("aria-busy", "true");
    save.disabled = true;
    say("Saving\u2026", "");
    let r;
    try {
      r = await call(doc.write, {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
    } catch (e) {
      r = {status: 0, body: {msg: "The camera did not answer (" + e.message + ")"}};
    }
    form.removeAttribute("aria-busy");
    save.disabled = false;
    if (r.status === 200) {
      await reload();
      say("Saved. The camera's settings database holds the change.", "good");
    } else if (r.status === 503 && r.body && /not stored/.test(r.body.msg || "")) {
      await reload();
      retry.hidden = false;
      say(r.body.msg + ". The change is in use; the camera stores it by itself once it can, " +
        "or send it again to be told when it is stored.", "warn");
    } else if (r.status === 400 && r.body && Array.isArray(r.body.errors)) {
      showRefusal(r.body, body);
    } else {
      say("Not saved: " + failure(r), "bad");
    }
  }
  function showRefusal(reply, body) {
    let first = null;
    const loose = [];
    for (const e of reply.errors) {
      const input = locate(e.member, body);
      const text = [e.reason, "Allowed: " + e.allowed, e.hint].filter(Boolean).map(sentence).join(" ");
      if (input) {
        markError(input, text);
        first = first || input;
      } else {
        loose.push(e.member + ": " + text);
      }
    }
    say("Not saved: " + reply.msg + ". " + (first ? "See the marked fields. " : "") + loose.join(" "), "bad");
    if (first) first.focus();
  }
  /* The input of a member path of the server's refusal: resetHour, httpList[2].url,
   * httpList.enable, osdSpaceList[3].spaces, snapshotResInfo.width. */
  function locate(path, body) {
    const p = /^([A-Za-z]+)(?:\[(\d+)\])?(?:\.(\w+))?/.exec(path || "");
    if (!p) return null;
    const index = p[2] === undefined ? undefined : Number(p[2]);
    // A member shown through another (httpUrl as httpList[0].url) is marked there.
    const same = g.members.get(p[1]) && g.members.get(p[1]).sameFieldAs;
    const q = same && /^(\w+)\[(\d+)\]\.(\w+)$/.exec(same);
    if (q) return g.controls[q[1]] ? g.controls[q[1]].find(Number(q[2]), q[3]) : null;
    const c = g.controls[p[1]];
    return c ? c.find(index, p[3], body[p[1]], p[1]) : null;
  }
  return {g, panel, fill, say, reload};
}

/* ---- Tabs, one per settings group ---- */

function tabs(groups) {
  const bar = document.getElementById("tabs");
  const buttons = groups.map(({g, panel}) => {
    const b = el("button", {type: "button", role: "tab", id: "tab-" + g.doc.name, "aria-controls": panel.id,
      text: g.doc.name === "advanced" ? "Overlay and snapshots" : "Vehicle counting"});
    b.addEventListener("click", () => select(g.doc.name, false));
    bar.append(b);
    return b;
  });
  function select(name, focus) {
    groups.forEach(({g, panel}, i) => {
      const on = g.doc.name === name;
      panel.hidden = !on;
      buttons[i].setAttribute("aria-selected", String(on));
      buttons[i].tabIndex = on ? 0 : -1;
      if (on && focus) buttons[i].focus();
    });
    history.replaceState(null, "", "#" + name);
  }
  bar.addEventListener("keydown", (e) => {
    const i = buttons.indexOf(document.activeElement);
    if (i < 0) return;
    const n = buttons.length;
    const j = {ArrowRight: i + 1, ArrowLeft: i - 1 + n, Home: 0, End: n - 1}[e.key];
    if (j === undefined) return;
    e.preventDefault();
    select(groups[j % n].g.doc.name, true);
  });
  const wanted = location.hash.slice(1);
  select(groups.some(({g}) => g.doc.name === wanted) ? wanted : groups[0].g.doc.name, false);
}

async function start() {
  const notice = document.getElementById("notice");
  const problem = (text) => { notice.textContent = text; notice.hidden = false; };
  const [who, table] = await Promise.all([call("whoami"), call("settings_table")]);
  if (who.status !== 200 || table.status !== 200) {
    problem("The settings cannot be shown: " + failure(who.status !== 200 ? who : table));
    return;
  }
  const canChange = who.body.permissionNames.includes("change");
  document.getElementById("who").textContent = "Logged in as " + who.body.user +
    (canChange ? " (may change the settings)" : " (may only view the settings)");
  if (!canChange) {
    problem("You may view these settings but not change them: that needs the permission \"change\", " +
      "which user " + who.body.user + " does not have. Passwords are not shown.");
  }
  // Vehicle counting first: the group a technician changes most.
  const docs = table.body.documents.slice().sort((a, b) => (b.name === "vehicle_count") - (a.name === "vehicle_count"));
  const groups = docs.map((doc) => makeGroup(doc, canChange));
  const main = document.getElementById("groups");
  for (const group of groups) main.append(group.panel);
  tabs(groups);
  document.body.setAttribute("data-ready", "loading");
  await Promise.all(groups.map(async (group) => {
    const r = await call(group.g.doc.read);
    if (r.status === 200 && r.body) group.fill(r.body);
    else group.say("The settings cannot be read: " + failure(r), "bad");
  }));
  document.body.setAttribute("data-ready", "true");
}

start().catch((e) => {
  const notice = document.getElementById("notice");
  notice.textContent = "The page could not start: " + e.message;
  notice.hidden = false;
});
