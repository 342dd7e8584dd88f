// Unlocking through a device of another kind belongs to other builds of the vault page. The
// vault page imports this module so that every build loads the same modules; in this program
// it has nothing to do.
export {};
