#version 330 core
// The game world: walls (static draw) and moving bodies (dynamic draw) as plain triangles.

layout(location = 0) in vec4 inPosition;
layout(location = 1) in vec4 inNormal;
layout(location = 2) in vec4 inAlbedo;
layout(location = 3) in vec4 inShade;

// The 192-byte frame block; word 11 says whether this draw is the walls (x) and how many
// wall lighting pairs are valid (y).
layout(std140) uniform VertexFrame {
    mat4 viewProjection;
    vec4 player;
    vec4 forwardTime;
    vec4 tintA;
    vec4 tintB;
    vec4 ink;
    vec4 surface;
    vec4 fog;
    vec4 pass;
} frame;

// One (light, occlusion) pair per wall lighting sample, four per wall quad.
uniform samplerBuffer wallLighting;

out vec3 worldPosition;
out vec3 worldNormal;
out vec4 albedo;
out vec2 lighting;
out float tone;
out float glow;

void main() {
    vec2 factors = inShade.xy;
    if (frame.pass.x > 0.5) {
        // Six vertices per quad from the corners 0, 1, 2, 0, 2, 3.
        int quad = gl_VertexID / 6;
        int k = gl_VertexID - quad * 6;
        int corner = k < 3 ? k : (k == 3 ? 0 : (k == 4 ? 2 : 3));
        int index = quad * 4 + corner;
        if (index < int(frame.pass.y)) factors = texelFetch(wallLighting, index).rg;
    }
    worldPosition = inPosition.xyz;
    worldNormal = inNormal.xyz;
    glow = inNormal.w;
    albedo = inAlbedo;
    lighting = clamp(factors, 0.0, 1.0);
    tone = inShade.z;
    vec4 clip = frame.viewProjection * vec4(inPosition.xyz, 1.0);
    // The block's depth runs 0...1 from the near plane; the clip volume here runs -1...1.
    clip.z = 2.0 * clip.z - clip.w;
    gl_Position = clip;
}
