#pragma once
/// Asks for real-time scheduling (SCHED_FIFO) for the calling thread and names it. When the system
/// refuses (no privilege), the thread runs on at normal priority and the refusal is logged once.

void LMSetCurrentThreadRealtime(const char *name);
