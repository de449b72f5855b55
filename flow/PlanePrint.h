// Printing windows of host planes and dumping a plane as a grey-level picture, for inspecting results.
#pragma once

// Prints the line "[", then for y = y0 .. y1-1 the values of x = x0 .. x1-1 at y * pitch + x, each as "%f ",
// each row ended by a newline, then the line "]".
void print_slice(float* plane, int x0, int x1, int y0, int y1, int pitch);
// The same rows without the brackets, elements y * stride + x. The second argument is not read.
void slice_image(float* image, int, int stride, int x0, int y0, int x1, int y1);
// Both refuse a window that starts at a negative index or reaches past the row stride (its last columns would
// be those of the next row).

// Prints "%s, range = %f\n" with name and max - min of the values, then writes the binary grey-level picture
// (P5) `name`: each pixel (value - min) / (max - min) * 255 truncated to a byte, 0 for a constant image and for a
// value that is not a number. An empty image has the range 1e9 to -1e9 and writes the header only. A file that
// cannot be opened or written raises EFileNotOpened ("Could not open name", "Could not write name" on the
// standard error stream).
void print_image_cpu(float* image, char const* name, int height, int width);
