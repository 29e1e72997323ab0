#pragma once
// The colours of the scenes and the clamp of a colour to 0..1.

#include "Solvane/matrices.h"

const Vec3 ROUGE(1.0f, 0.0f, 0.0f);
const Vec3 VERT(0.0f, 1.0f, 0.0f);
const Vec3 BLEU(0.0f, 0.0f, 1.0f);
const Vec3 JAUNE(1.0f, 1.0f, 0.0f);
const Vec3 CYAN(0.0f, 1.0f, 1.0f);
const Vec3 MAGENTA(1.0f, 0.0f, 1.0f);
const Vec3 BLANC(1.0f, 1.0f, 1.0f);
const Vec3 GRIS(0.5f, 0.5f, 0.5f);
const Vec3 NOIR(0.0f, 0.0f, 0.0f);
const Vec3 ROUGE2(0.5f, 0.0f, 0.0f);
const Vec3 VERT2(0.0f, 0.5f, 0.0f);
const Vec3 ORANGE(1.0f, 0.5f, 0.0f);

float clamp01(float v);
Vec3 Color(const Vec3& c);
