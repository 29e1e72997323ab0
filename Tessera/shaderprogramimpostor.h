#pragma once
// Spheres as impostors: one screen-aligned quad per instance, the sphere found
// by intersecting the eye ray with the unit sphere in the instance's own frame.

#include "Tessera/shaderprogram.h"

class ShaderProgramImpostor : public ShaderProgram
{
public:
    GLint idOfInverseViewMatrix;
    GLint idOfLitUniform;
    GLint idOfLightPositionUniform;
    // Per instance: world centre and bounding radius, the world-to-local
    // matrix (four consecutive locations), the colour and the highlight weight.
    GLint idOfCenterRadiusAttribute;
    GLint idOfInverseModelAttribute;
    GLint idOfColorAttribute;
    GLint idOfSpecAttribute;

    ShaderProgramImpostor();
};
