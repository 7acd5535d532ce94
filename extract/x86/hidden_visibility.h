// Forced into every image object of the core: symbols declared (not only defined) in
// these objects are hidden, so the compiler reaches them PC-relatively instead of
// through GOT entries that would need relocating at run time.
#pragma GCC visibility push(hidden)
