"use strict";
// The live view. Until its tiles are built here, it is the player page without a recording, no
// member's live picture is watched, and only the speaking marks of avatars follow the members.

function openLive() {
  nowView = false;
  selected = null;
  return go("player");
}

function watchLive() {
  return openLive();
}

function liveWatching() {
  return [];
}

function markLive() {
  for (const e of document.querySelectorAll(".av[data-member]")) e.classList.toggle("speaking", speaking.has(e.dataset.member));
}
