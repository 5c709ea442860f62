"""White balance and flat field for two real photographs: one read with cv2
(blue, green, red), one read with imageio (red, green, blue: rgb=True).
Writes the corrected pictures beside the originals in the current folder."""

import os

import cv2
import imageio
import skimage.data

import kestimage

photos = os.path.dirname(skimage.data.__file__)

# cv2 reads blue, green, red: the package's own order.
img = cv2.imread(os.path.join(photos, "coffee.png"))
balance = kestimage.white_balance(img)
print("coffee: gains red, green, blue", balance.gains.red, balance.gains.green, balance.gains.blue)
print("coffee:", balance.method, "levels red, green, blue", balance.means.red, balance.means.green, balance.means.blue)
balanced = balance.apply(img)
gain = kestimage.flat_field_gain(balanced)
cv2.imwrite("coffee.png", img)
cv2.imwrite("coffee-corrected.png", kestimage.apply_gain(balanced, gain))

# imageio reads red, green, blue: say so with rgb=True.
slide = imageio.imread(os.path.join(photos, "ihc.png"))
balance = kestimage.white_balance(slide, rgb=True)
print("slide: gains red, green, blue", balance.gains.red, balance.gains.green, balance.gains.blue)
balanced = balance.apply(slide, rgb=True)
gain = kestimage.flat_field_gain(balanced, rgb=True)
imageio.imwrite("slide.png", slide)
imageio.imwrite("slide-corrected.png", kestimage.apply_gain(balanced, gain))
