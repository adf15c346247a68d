// Forced into every file of the loader in the sanitizer build: the loader's functions go into a text section
// of their own, so that a preemptive tick (preemptive_ticks.h) knows it interrupted the loader and not simfw.
#pragma clang section text = "velmar_loader_text"
