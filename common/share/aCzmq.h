#pragma once
// CZMQ as this library uses it: the application owns its signals.

// Turns CZMQ's own signal handling off, so an interrupt reaches the application's handler
// (or its default action) and no socket of ours ever sees CZMQ's "interrupted" state. Call
// it before making any CZMQ socket, actor or beacon; every entry point of this library that
// makes one does. Safe from several threads; only the first call does anything.
void aCzmq_Prepare(void);
