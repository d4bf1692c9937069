# Renders passes of a small scene with Blender's Cycles, each pass with its own noise seed, for
# tuning and showing tarvolux's -reject. Run it with Blender (Debian's `blender` package):
#
#   nice blender -b --factory-startup --python scripts/render/scene.py -- \
#       --scene caustic --passes 32 --samples 4 --size 480x270 --out /tmp/caustic
#
# --scene caustic: a glass ball and a chrome ball on a floor, lit by a small, very bright lamp; the
#   light that reaches the floor through the glass or off the chrome is found only by chance at a
#   few samples per pixel, so each pass has isolated bright pixels (fireflies).
# --scene diffuse: the same room with both balls matte and a large, soft lamp: noisy at a few
#   samples, but without fireflies.
# --scene spheres: a glass ball and a metal ball under a small, very bright lamp placed behind and
#   above the glass, so that it focuses a real caustic onto the floor in front of it, in view; the
#   metal ball throws a weaker, wider one. The tuning scene of bench/fireflies.sh.
# --scene lens: another set, kept apart for checking what was tuned on spheres: a glass egg, a gold
#   ring and a glass block, a warm lamp high at the side, a blue floor, another view.
# --scene rings: a third set, kept apart while the rule was revised after lens: a glass ring lying
#   on the floor, a glass marble that focuses the lamp beside itself, a copper ball.
# Clamping and denoising are off: the passes are the raw estimates. Each pass is written as
# <out>/pass_NNNN.<hdr|exr> (Radiance, or OpenEXR of 32-bit floats; linear light), NNNN its seed.
import argparse
import math
import os
import sys

import bpy


def arguments():
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    parser = argparse.ArgumentParser(prog="scene.py")
    parser.add_argument("--scene", choices=["caustic", "diffuse", "spheres", "lens", "rings"], default="caustic")
    parser.add_argument("--passes", type=int, default=32)
    parser.add_argument("--first", type=int, default=1, help="number of the first pass (its seed)")
    parser.add_argument("--samples", type=int, default=4)
    parser.add_argument("--size", default="480x270")
    parser.add_argument("--out", required=True)
    parser.add_argument("--threads", type=int, default=0, help="render threads (0: all)")
    parser.add_argument("--format", choices=["hdr", "exr"], default="hdr")
    return parser.parse_args(argv)


def material(name, kind, colour=(0.8, 0.8, 0.8), strength=0.0, roughness=0.0):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    nodes, links = m.node_tree.nodes, m.node_tree.links
    nodes.clear()
    output = nodes.new("ShaderNodeOutputMaterial")
    if kind == "glass":
        shader = nodes.new("ShaderNodeBsdfGlass")
        shader.inputs["IOR"].default_value = 1.5
        shader.inputs["Roughness"].default_value = roughness
    elif kind == "metal":
        shader = nodes.new("ShaderNodeBsdfGlossy")
        shader.inputs["Roughness"].default_value = roughness
    elif kind == "emission":
        shader = nodes.new("ShaderNodeEmission")
        shader.inputs["Strength"].default_value = strength
    else:
        shader = nodes.new("ShaderNodeBsdfDiffuse")
    shader.inputs["Color"].default_value = (*colour, 1.0)
    links.new(shader.outputs[0], output.inputs["Surface"])
    return m


def add(obj, mat):
    obj.data.materials.append(mat)
    return obj


def build(scene_kind):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene

    bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
    add(bpy.context.object, material("floor", "diffuse", (0.7, 0.65, 0.6)))
    bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 4, 0), rotation=(math.pi / 2, 0, 0))
    add(bpy.context.object, material("wall", "diffuse", (0.5, 0.55, 0.6)))

    caustic = scene_kind == "caustic"
    bpy.ops.mesh.primitive_uv_sphere_add(radius=1.0, location=(-1.2, 0.5, 1.0), segments=64, ring_count=32)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object,
        material("glass", "glass", (1.0, 1.0, 1.0)) if caustic else material("matte1", "diffuse", (0.8, 0.8, 0.8)))
    bpy.ops.mesh.primitive_uv_sphere_add(radius=0.7, location=(1.3, 0.2, 0.7), segments=64, ring_count=32)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object,
        material("chrome", "metal", (0.9, 0.9, 0.9)) if caustic else material("matte2", "diffuse", (0.7, 0.6, 0.5)))

    if caustic:
        # A small emitting ball: reached through the glass or off the chrome only by chance.
        bpy.ops.mesh.primitive_uv_sphere_add(radius=0.04, location=(-2.6, -0.6, 3.4))
        add(bpy.context.object, material("lamp", "emission", (1.0, 0.95, 0.85), strength=3000.0))
    else:
        bpy.ops.mesh.primitive_plane_add(size=4, location=(0, -1, 5))
        add(bpy.context.object, material("lamp", "emission", (1.0, 0.95, 0.85), strength=8.0))

    world = bpy.data.worlds.new("world")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Color"].default_value = (0.05, 0.06, 0.08, 1.0)
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 1.0
    scene.world = world

    bpy.ops.object.camera_add(location=(0, -7.5, 3.0), rotation=(math.radians(72), 0, 0))
    scene.camera = bpy.context.object
    scene.camera.data.lens = 32
    return scene


def room(floor, wall, background):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
    add(bpy.context.object, material("floor", "diffuse", floor))
    bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 4, 0), rotation=(math.pi / 2, 0, 0))
    add(bpy.context.object, material("wall", "diffuse", wall))
    world = bpy.data.worlds.new("world")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Color"].default_value = (*background, 1.0)
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 1.0
    scene.world = world
    return scene


def lamp(location, radius, strength, colour):
    bpy.ops.mesh.primitive_uv_sphere_add(radius=radius, location=location)
    add(bpy.context.object, material("lamp", "emission", colour, strength=strength))


def camera(scene, location, rotation, lens):
    bpy.ops.object.camera_add(location=location, rotation=tuple(math.radians(a) for a in rotation))
    scene.camera = bpy.context.object
    scene.camera.data.lens = lens


def build_spheres():
    scene = room((0.7, 0.68, 0.62), (0.55, 0.55, 0.6), (0.04, 0.05, 0.07))
    bpy.ops.mesh.primitive_uv_sphere_add(radius=1.0, location=(-1.1, 0.6, 1.0), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object, material("glass", "glass", (1.0, 1.0, 1.0)))
    bpy.ops.mesh.primitive_uv_sphere_add(radius=0.75, location=(1.5, 1.0, 0.75), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object, material("metal", "metal", (0.9, 0.85, 0.8), roughness=0.02))
    # Behind and high above the glass, out of view: its focus lands on the floor in front of the ball.
    lamp((-1.3, 2.8, 5.0), 0.15, 450.0, (1.0, 0.96, 0.9))
    camera(scene, (0, -7.5, 3.0), (72, 0, 0), 32)
    return scene


def build_lens():
    scene = room((0.25, 0.35, 0.55), (0.6, 0.5, 0.45), (0.03, 0.03, 0.03))
    bpy.ops.mesh.primitive_uv_sphere_add(radius=1.0, location=(0.4, 0.3, 1.1), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()
    egg = bpy.context.object
    egg.scale = (0.8, 0.8, 1.1)
    add(egg, material("glass", "glass", (1.0, 1.0, 1.0)))
    bpy.ops.mesh.primitive_torus_add(location=(-2.0, 1.0, 0.75), rotation=(math.radians(90), 0, math.radians(25)),
                                     major_radius=0.6, minor_radius=0.15, major_segments=96, minor_segments=32)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object, material("gold", "metal", (1.0, 0.75, 0.35), roughness=0.05))
    bpy.ops.mesh.primitive_cube_add(size=0.8, location=(2.3, 1.6, 0.4), rotation=(0, 0, math.radians(30)))
    add(bpy.context.object, material("block", "glass", (0.85, 0.95, 1.0)))
    # High at the side, out of view: the egg throws its caustic onto the floor towards the camera.
    lamp((2.8, 1.5, 4.2), 0.1, 800.0, (1.0, 0.85, 0.65))
    camera(scene, (-1.5, -6.5, 3.6), (65, 0, -12), 30)
    return scene


def build_rings():
    scene = room((0.75, 0.7, 0.6), (0.45, 0.6, 0.5), (0.05, 0.05, 0.06))
    bpy.ops.mesh.primitive_torus_add(location=(-0.6, 0.6, 0.3), major_radius=0.9, minor_radius=0.3,
                                     major_segments=96, minor_segments=32)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object, material("ring", "glass", (1.0, 1.0, 1.0)))
    bpy.ops.mesh.primitive_uv_sphere_add(radius=0.4, location=(0.6, -0.8, 0.4), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object, material("marble", "glass", (1.0, 1.0, 1.0)))
    bpy.ops.mesh.primitive_uv_sphere_add(radius=0.6, location=(1.8, 0.6, 0.6), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()
    add(bpy.context.object, material("copper", "metal", (0.95, 0.6, 0.45), roughness=0.08))
    # High at the front left, out of view: the marble focuses it onto the floor beside itself.
    lamp((-2.5, -1.0, 4.5), 0.08, 1200.0, (1.0, 0.97, 0.92))
    camera(scene, (1.0, -7.0, 2.6), (75, 0, 8), 35)
    return scene


def configure(scene, args):
    width, height = (int(v) for v in args.size.lower().split("x"))
    scene.render.engine = "CYCLES"
    scene.render.resolution_x, scene.render.resolution_y = width, height
    scene.render.resolution_percentage = 100
    if args.format == "exr":
        scene.render.image_settings.file_format = "OPEN_EXR"
        scene.render.image_settings.color_depth = "32"
        scene.render.image_settings.exr_codec = "ZIP"
    else:
        scene.render.image_settings.file_format = "HDR"
    scene.render.use_compositing = False
    scene.render.use_sequencer = False
    if args.threads > 0:
        scene.render.threads_mode = "FIXED"
        scene.render.threads = args.threads
    cycles = scene.cycles
    cycles.device = "CPU"
    cycles.samples = args.samples
    cycles.use_adaptive_sampling = False
    cycles.use_denoising = False
    cycles.sample_clamp_direct = 0.0
    cycles.sample_clamp_indirect = 0.0
    cycles.blur_glossy = 0.0
    cycles.caustics_reflective = True
    cycles.caustics_refractive = True
    cycles.max_bounces = 8
    cycles.use_animated_seed = False
    scene.view_settings.view_transform = "Standard"


def main():
    args = arguments()
    os.makedirs(args.out, exist_ok=True)
    builders = {"spheres": build_spheres, "lens": build_lens, "rings": build_rings}
    scene = builders[args.scene]() if args.scene in builders else build(args.scene)
    configure(scene, args)
    for n in range(args.first, args.first + args.passes):
        scene.cycles.seed = n
        name = "pass_%02d.hdr" % n if args.format == "hdr" else "pass_%04d.exr" % n
        scene.render.filepath = os.path.join(os.path.abspath(args.out), name)
        bpy.ops.render.render(write_still=True)


main()
