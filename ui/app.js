"use strict";
// The operation runners every page part uses.

// Runs the operation; on success `then` gets the result (the state refresh when `then` is not
// given, nothing when it is null); a failure of either shows the error notice.
function run(cmd, args, then) {
  const next = then === undefined ? (typeof refresh === "function" ? refresh : null) : then;
  return invoke(cmd, args)
    .then((result) => (next ? next(result) : undefined))
    .catch((e) => {
      if (typeof fail === "function") fail(e);
      else console.error(e);
    });
}

// Runs the operation; a failure only goes to the console.
function quiet(cmd, args) {
  return invoke(cmd, args).catch((e) => console.warn(e));
}

// Copies the text and confirms it with a notice; a failure shows the error notice.
function copyText(text, message) {
  return navigator.clipboard.writeText(String(text)).then(
    () => { if (typeof flash === "function") flash(message); },
    (e) => { if (typeof fail === "function") fail(e); else console.error(e); });
}
