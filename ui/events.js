"use strict";
// The events of a recording, its timeline and chapters, and the quick note. Until they are built
// here, nothing is drawn and the quick note does not open.

function renderEvents() {}

function openQuick() {}

function closeQuick() {}
