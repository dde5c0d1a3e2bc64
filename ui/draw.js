"use strict";
// The Watch Party's shared view and the ink strokes. Until they are built here, this window sends
// that it does not take part, applies no shared view and draws no tools.

function joinParty() {
  return invoke("party_on", { on: watchParty, view: null }).catch(warn);
}

function applyParty() {}

function setParty(on) {
  watchParty = !!on;
  return joinParty().then(() => refresh()).catch(warn);
}

function renderParty() {}

function renderTools() {}
