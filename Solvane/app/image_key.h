#pragma once
// The viewer's key binding for ray-traced images: digits 0 to 4 trace the
// current view with that depth; only the key code counts, not the modifiers.

class QLabel;
class RTracer;

// Computes and shows the image window for a digit key 0 to 4 and returns
// it; any other key does nothing and gives null.
QLabel* show_image_for_key(RTracer& rt, int key);
